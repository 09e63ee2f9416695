// A write_file_atomic killed in the middle: a child process writes past its file size limit,
// which kills it with the temporary file left beside the target.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/project_store/project_store.h"

namespace testkit {

// The files the killed write left beside `target`.
inline std::vector<std::filesystem::path> killed_atomic_write(const std::filesystem::path& target) {
  std::filesystem::create_directories(target.parent_path());
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none {0, 0}, small {4096, 4096};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &small);
    project_store::write_file_atomic(target, std::string(64 << 10, 'x'));
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << target;
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
    if (e.path().filename().string().rfind("." + target.filename().string() + ".", 0) == 0) left.push_back(e.path());
  return left;
}

}  // namespace testkit
