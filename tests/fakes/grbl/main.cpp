// fake-grbl: a GRBL 1.1 controller on a pseudo-terminal for manual runs. Prints the device
// path, then serves until interrupted; --record writes every line received to FILE on exit.
// --reset-ms N makes a reset drop what arrives for N ms before the banner; --no-banner leaves
// the banner out; --reset-repeats makes a 0x18 that comes while resetting reset once more
// (two banners); --buffer-field adds GRBL's "Bf:" field to the status reports; --status-ms N
// answers "?" N ms late; --boot-ms N makes it start as an Arduino does, N ms after each open of
// its port and (unless --reset-ms says otherwise) after each reset, dropping what arrives before
// its banner. --delay-ms N is the time each planned move runs. --lose-line N makes the N-th
// line on the wire vanish (repeatable). --report-ms N writes a status report at most every N
// ms; --homing-ms N makes "$H" take N ms, answering nothing meanwhile; --probe-ms N makes a
// probing cycle take N ms; --flood writes "ok" lines without end.
//   SIGUSR1: it answers nothing from then on (still reading); SIGUSR2: it freezes (reads,
//   runs and answers nothing), its port left open.
// Usage: fake-grbl [--delay-ms N] [--reset-ms N] [--boot-ms N] [--no-banner] [--reset-repeats]
//                  [--buffer-field] [--status-ms N] [--report-ms N] [--homing-ms N] [--probe-ms N]
//                  [--lose-line N] [--silent] [--flood] [--record FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/grbl/fake_grbl.h"

int main(int argc, char** argv) {
  fake_grbl::Options opt;
  std::string record;
  bool reset_given = false;
  std::vector<std::size_t> lost;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--delay-ms") && i + 1 < argc) {
      opt.reply_delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--reset-ms") && i + 1 < argc) {
      opt.reset_delay = std::chrono::milliseconds(std::atol(argv[++i]));
      reset_given = true;
    } else if (!std::strcmp(argv[i], "--boot-ms") && i + 1 < argc) {
      opt.boot_delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--no-banner")) {
      opt.reset_banner = false;
    } else if (!std::strcmp(argv[i], "--reset-repeats")) {
      opt.reset_repeats = true;
    } else if (!std::strcmp(argv[i], "--status-ms") && i + 1 < argc) {
      opt.status_delay = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--report-ms") && i + 1 < argc) {
      opt.report_interval = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--homing-ms") && i + 1 < argc) {
      opt.homing_time = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--probe-ms") && i + 1 < argc) {
      opt.probe_time = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--flood")) {
      opt.flood = true;
    } else if (!std::strcmp(argv[i], "--buffer-field")) {
      opt.buffer_field = true;
    } else if (!std::strcmp(argv[i], "--lose-line") && i + 1 < argc) {
      lost.push_back(static_cast<std::size_t>(std::atol(argv[++i])));
    } else if (!std::strcmp(argv[i], "--record") && i + 1 < argc) {
      record = argv[++i];
    } else if (!std::strcmp(argv[i], "--silent")) {
      opt.silent = true;
    } else {
      std::fprintf(stderr, "usage: %s [--delay-ms N] [--reset-ms N] [--boot-ms N] [--no-banner] [--reset-repeats] [--buffer-field] "
                   "[--status-ms N] [--report-ms N] [--homing-ms N] [--probe-ms N] [--lose-line N] [--silent] [--flood] "
                   "[--record FILE]\n", argv[0]);
      return 2;
    }
  }
  if (!reset_given && opt.boot_delay.count() > 0) opt.reset_delay = opt.boot_delay;
  // Blocked before any thread starts, so only the watcher below takes them.
  sigset_t quiet;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGUSR1);
  sigaddset(&quiet, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &quiet, nullptr);
  testkit::StopSignals stop;
  fake_grbl::FakeGrbl fake(opt);
  std::thread([&fake, quiet] {
    for (int sig = 0; sigwait(&quiet, &sig) == 0;) {
      if (sig == SIGUSR2) fake.set_frozen(true);
      else fake.set_silent(true);
    }
  }).detach();
  for (std::size_t n : lost) fake.lose_line(n);
  std::printf("%s\n", fake.device().c_str());
  std::fflush(stdout);
  stop.wait();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::trunc);
    for (const auto& line : fake.lines()) out << line << '\n';
  }
  std::fprintf(stderr, "lines: %zu, peak unacknowledged bytes: %zu\n", fake.line_count(), fake.peak_unacked());
  return 0;
}
