#pragma once
// Child processes without a shell: an argument list, a working folder, a complete
// environment, standard input from /dev/null, both pipes drained under one deadline with a
// cap per stream. The child leads its own process group, which is killed (SIGKILL) when the
// deadline passes and again once the child has ended, so no grandchild outlives the run.
// Blocking: call it off the loop.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancel.h"

namespace proc {

// The child could not be started; the message is the system's, e.g.
// "[Errno 2] No such file or directory: 'prog'".
struct SpawnError : std::runtime_error {
  int error_number = 0;
  SpawnError(int err, const std::string& what) : std::runtime_error(what), error_number(err) {}
};

// The deadline passed; the child and its group have been killed and reaped.
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program path (no search)
  std::string cwd;                // "" keeps the caller's
  std::vector<std::string> env;   // "NAME=value", the whole environment of the child
  std::chrono::milliseconds timeout{180000};
  size_t max_output = 1 << 20;    // per stream; bytes past it are read and dropped
  // Once it asks, the child and its group are killed and reaped and run() throws
  // cancel::Stopped (checked between reads, a few times a second at least).
  cancel::Token stop;
};

struct RunResult {
  int status = 0;  // exit code, or minus the signal number
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

RunResult run(const RunOptions& opt);

// First executable regular file named `name` in the ":"-separated folder list `path`
// (empty entries mean the current folder); nullopt when none.
std::optional<std::string> which(const std::string& name, const std::string& path);

// The symbolic name of a signal ("SIGSEGV"), or "" when the platform has none.
std::string signal_name(int sig);

}  // namespace proc
