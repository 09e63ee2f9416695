// fake-grbl: a GRBL 1.1 controller on a pseudo-terminal for manual runs. Prints the device
// path, then serves until interrupted.  Usage: fake-grbl [--delay-ms N] [--silent]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fakes/grbl/fake_grbl.h"

static volatile std::sig_atomic_t g_stop = 0;

int main(int argc, char** argv) {
  fake_grbl::Options opt;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--delay-ms") && i + 1 < argc) {
      opt.reply_delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--silent")) {
      opt.silent = true;
    } else {
      std::fprintf(stderr, "usage: %s [--delay-ms N] [--silent]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  fake_grbl::FakeGrbl fake(opt);
  std::printf("%s\n", fake.device().c_str());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  std::fprintf(stderr, "lines: %zu, peak unacknowledged bytes: %zu\n", fake.line_count(), fake.peak_unacked());
  return 0;
}
