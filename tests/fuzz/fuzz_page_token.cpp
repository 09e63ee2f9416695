// A page's project token, as a request header brings it: read, checked against the open
// project, and a token read back from its own text gives the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/project_store/project_generation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)project_store::shows_open_project(in);
  (void)project_store::saw_current_meta(in);
  auto t = project_store::parse_page_token(in);
  if (!t) return 0;
  if (t->identity.empty() || t->identity.size() >= in.size()) std::abort();
  auto again = project_store::parse_page_token(t->identity + "." + std::to_string(t->revision));
  if (!again || again->identity != t->identity || again->revision != t->revision) std::abort();
  return 0;
}
