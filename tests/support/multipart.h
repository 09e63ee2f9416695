/*
 * Builds a multipart/form-data request body from a list of parts, with the matching Content-Type
 * value.
 */
#pragma once
// multipart/form-data bodies for upload tests.
#include <string>
#include <utility>
#include <vector>

namespace multipart {

struct Part {
  std::string field;
  std::string filename;  // empty: a text field
  std::string bytes;
};

// No part's bytes may contain this text, which is not checked.
inline const char* kBoundary = "----tavolin-test-boundary-7d1c";

inline std::string content_type() { return std::string("multipart/form-data; boundary=") + kBoundary; }

inline std::string body(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.field + "\"";
    // A part in files or file counts as an upload even with an empty filename, so a nameless file
    // can be sent.
    if (!p.filename.empty() || p.field == "files" || p.field == "file") out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.filename.empty() || p.field == "files" || p.field == "file") out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n" + p.bytes + "\r\n";
  }
  out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

}  // namespace multipart
