// A page's project token, as a request header brings it: read, checked against the open
// project, and a token read back from its own text gives the same token. An input that
// starts with "R" is instead the rest as the stored identity record of a scratch storage
// folder, read as a start-up reads it: whatever it holds, the open project's own token
// shows it, and a change of the part list leaves that page's metadata current.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "scratch.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"

namespace {

const std::filesystem::path& storage() {
  static const std::filesystem::path dir = [] {
    const auto d = fuzz::scratch() / "storage";
    std::filesystem::create_directories(d / "active");
    ::setenv("STORAGE_PATH", d.c_str(), 1);
    return d;
  }();
  return dir;
}

// "$DEV" and "$INO" in a record stand for the open project folder's own, so a record can
// belong to it.
std::string with_folder(std::string_view text) {
  struct stat st {};
  ::stat((storage() / "active").c_str(), &st);
  std::string out(text);
  for (auto [mark, value] : {std::pair{"$DEV", st.st_dev}, std::pair{"$INO", st.st_ino}})
    for (size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, 4, std::to_string(value));
  return out;
}

void check_record(std::string_view text) {
  const std::string record = with_folder(text);
  std::ofstream(storage() / project_store::kProjectIdentityFile, std::ios::binary | std::ios::trunc)
      .write(record.data(), static_cast<std::streamsize>(record.size()));
  project_store::forget_project_record_for_tests();
  const std::string token = project_store::page_token();
  if (!project_store::shows_open_project(token) || !project_store::saw_current_meta(token)) std::abort();
  project_store::project_revised(false);
  if (!project_store::shows_open_project(token) || !project_store::saw_current_meta(token)) std::abort();
  // What was stored is read back as this run holds it.
  const std::string now = project_store::page_token();
  project_store::forget_project_record_for_tests();
  if (project_store::page_token() != now) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  storage();
  if (!in.empty() && in.front() == 'R') {
    check_record(in.substr(1));
    return 0;
  }
  (void)project_store::shows_open_project(in);
  (void)project_store::saw_current_meta(in);
  auto t = project_store::parse_page_token(in);
  if (!t) return 0;
  if (t->identity.empty() || t->identity.size() >= in.size()) std::abort();
  auto again = project_store::parse_page_token(t->identity + "." + std::to_string(t->revision));
  if (!again || again->identity != t->identity || again->revision != t->revision) std::abort();
  return 0;
}
