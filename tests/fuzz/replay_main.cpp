// Runs a harness over the files of its corpus (arguments: files or folders), without
// libFuzzer, so the normal build replays every committed input.
//
// The inputs run in a child process whose temp folder (TMPDIR) is a fresh folder of its
// own; once the child has ended, however it ended (a throw, an abort, a signal), that
// folder is removed with all it holds. A replay that passed must have removed what it made
// there: anything left is named and fails the replay.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

int replay(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path p = argv[i];
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return files.empty() ? 1 : 0;
}

volatile sig_atomic_t child_pid = 0;

// A stop asked of the replay (ctest's time-out, Ctrl-C) goes to the child, so the wait
// below ends and the folder is still removed.
void pass_on(int sig) {
  if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "tv-fuzz-replay-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = tmpl;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::setenv("TMPDIR", scratch.c_str(), 1);
    const int rc = replay(argc, argv);
    std::fflush(nullptr);
    std::exit(rc);  // static objects of the harness clean up here
  }
  child_pid = pid;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, pass_on);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (WIFSIGNALED(status)) std::fprintf(stderr, "the replay ended on signal %d\n", WTERMSIG(status));
  std::error_code ec;
  if (rc == 0) {
    for (const auto& e : fs::directory_iterator(scratch, ec)) {
      std::fprintf(stderr, "left in the temp folder: %s\n", e.path().filename().c_str());
      rc = 1;
    }
  }
  fs::remove_all(scratch, ec);
  if (ec) {
    std::fprintf(stderr, "the temp folder %s could not be removed: %s\n", scratch.c_str(), ec.message().c_str());
    rc = 1;
  }
  return rc;
}
