// fake-grblhal: a grblHAL or Ortur controller on TCP for manual runs. Prints "PORT:n" and
// serves until interrupted.
// Usage: fake-grblhal [--ortur] [--host A.B.C.D] [--port N] [--delay-ms N] [--silent]
//                     [--run-ms N] [--ftp-port N]   (--ftp-port also serves the Ortur FTP fake)
//                     [--record FILE]   (every command line received, written on exit)
//                     [--reset-ms N] [--no-banner]   (a soft reset's length; no banner after it)
//                     [--reset-repeats]   (a 0x18 during a reset gives another reset and banner)
//                     [--planner N --move-ms N]   (moves answered when planned; Bf in reports)
//                     [--ok-flood]   ("ok" lines as fast as the client reads, asked for by nothing)
//   SIGUSR1: it answers nothing from then on (still reading); SIGUSR2: it freezes (reads and
//   answers nothing), its connections left open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include "fakes/ftp/fake_ftp.h"
#include "fakes/grblhal/fake_grblhal.h"

int main(int argc, char** argv) {
  fake_grblhal::Options opt;
  int ftp_port = -1;
  const char* record = nullptr;
  bool flood = false;
  for (int i = 1; i < argc; ++i) {
    auto arg = [&] { return i + 1 < argc ? argv[++i] : (char*)"0"; };
    if (!std::strcmp(argv[i], "--ortur")) {
      opt.ortur = true;
    } else if (!std::strcmp(argv[i], "--silent")) {
      opt.silent = true;
    } else if (!std::strcmp(argv[i], "--host")) {
      opt.host = arg();
    } else if (!std::strcmp(argv[i], "--port")) {
      opt.port = std::atoi(arg());
    } else if (!std::strcmp(argv[i], "--delay-ms")) {
      opt.ack_delay = std::chrono::milliseconds(std::atol(arg()));
    } else if (!std::strcmp(argv[i], "--run-ms")) {
      opt.run.duration = std::chrono::milliseconds(std::atol(arg()));
    } else if (!std::strcmp(argv[i], "--reset-ms")) {
      opt.reset_ms = std::chrono::milliseconds(std::atol(arg()));
    } else if (!std::strcmp(argv[i], "--no-banner")) {
      opt.reset_banner = false;
    } else if (!std::strcmp(argv[i], "--reset-repeats")) {
      opt.reset_repeats = true;
    } else if (!std::strcmp(argv[i], "--planner")) {
      opt.planner_blocks = std::atoi(arg());
      opt.buffer_field = true;
    } else if (!std::strcmp(argv[i], "--move-ms")) {
      opt.move_ms = std::chrono::milliseconds(std::atol(arg()));
    } else if (!std::strcmp(argv[i], "--ok-flood")) {
      flood = true;
    } else if (!std::strcmp(argv[i], "--ftp-port")) {
      ftp_port = std::atoi(arg());
    } else if (!std::strcmp(argv[i], "--record")) {
      record = arg();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--ortur] [--host A.B.C.D] [--port N] [--delay-ms N] [--silent] "
                   "[--run-ms N] [--ftp-port N] [--record FILE] [--reset-ms N] [--no-banner] [--reset-repeats] "
                   "[--planner N --move-ms N] [--ok-flood]\n",
                   argv[0]);
      return 2;
    }
  }
  // Blocked before any thread starts, so only the watcher below takes them.
  sigset_t quiet;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGUSR1);
  sigaddset(&quiet, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &quiet, nullptr);
  testkit::StopSignals stop;
  fake_grblhal::FakeGrblHal fake(opt);
  fake.set_ok_flood(flood);
  std::thread([&fake, quiet] {
    for (int sig = 0; sigwait(&quiet, &sig) == 0;) {
      fake.set_silent(true);
      if (sig == SIGUSR2) fake.set_reading(false);
    }
  }).detach();
  std::unique_ptr<fake_ftp::FakeFtp> ftp;
  if (ftp_port >= 0) {
    fake_ftp::Options fo;
    fo.host = opt.host;
    fo.port = ftp_port;
    ftp = std::make_unique<fake_ftp::FakeFtp>(fo);
    std::printf("FTP_PORT:%d\n", ftp->port());
  }
  std::printf("PORT:%d\n", fake.port());
  std::fflush(stdout);
  stop.wait();
  if (record) {
    std::ofstream out(record, std::ios::trunc);
    for (const auto& l : fake.lines()) out << l << '\n';
  }
  return 0;
}
