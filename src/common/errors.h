#pragma once
// Errors whose message is the user-facing text, named after the kinds the
// original raised so callers can tell bad input from internal faults.
#include <stdexcept>
#include <string>

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct FileNotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
