#pragma once
// Errors whose message is the user-facing text, named after Python's exception kinds so
// callers can tell bad input from internal faults.
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// The operating system's own words for its failure ("No space left on device"), without
// the path the failure's text adds; none for other failures.
inline std::optional<std::string> system_reason(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e))
    if (se->code().category() != std::iostream_category()) return se->code().message();
  return std::nullopt;
}
