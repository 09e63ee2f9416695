// Multipart and urlencoded bodies: the first line is the Content-Type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/http.h"

// Without a line feed the whole input becomes the Content-Type and the body stays empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  http::Request req;
  req.method = "POST";
  req.headers.set("Content-Type", std::string(nl == std::string_view::npos ? in : in.substr(0, nl)));
  req.body = std::string(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  try {
    req.form();
    req.files();
    req.form_value("a");
    req.file("file");
  } catch (const std::exception&) {
  }
  // JSON reading has its own try, so a body that makes a form reader throw still gets here.
  try {
    req.json();
  } catch (const std::exception&) {
  }
  return 0;
}
