// Beast is compiled once, here; every user builds with BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
