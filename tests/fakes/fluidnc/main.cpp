// fake-fluidnc [--host 127.0.0.1] [--http-port N] [--telnet-port N] [--run-ms N]
//              [--run-end Idle|Alarm] [--no-ws-path /ws]
//              [--answer /path=FILE] [--command-file FILE] [--sd-line LINE]
//              [--reset-ms N] [--banner 0|1]   (a soft reset's length; a banner after it)
//              [--reset-repeats 0|1]   (1: a 0x18 during a reset gives another reset and banner)
// Prints "HTTP:<port>" and "TELNET:<port>", then serves until standard input closes.
//   SIGUSR1: it answers nothing from then on (still reading); SIGUSR2: it freezes (reads and
//   answers nothing), its connections left open.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fluidnc/fake_fluidnc.h"

int main(int argc, char** argv) {
  fakes::FakeFluidNC::Options o;
  int run_ms = 300;
  int reset_ms = 20;
  bool banner = true;
  bool repeats = false;
  std::string run_end = "Idle";
  std::vector<std::string> refused;
  std::vector<std::pair<std::string, std::string>> answers;  // path, file
  std::string command_file;
  std::vector<std::string> sd_lines;
  auto slurp = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--http-port") o.http_port = std::stoi(v);
    else if (k == "--telnet-port") o.telnet_port = std::stoi(v);
    else if (k == "--run-ms") run_ms = std::stoi(v);
    else if (k == "--run-end") run_end = v;
    else if (k == "--no-ws-path") refused.push_back(v);
    else if (k == "--answer" && v.find('=') != std::string::npos) answers.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    else if (k == "--command-file") command_file = v;
    else if (k == "--sd-line") sd_lines.push_back(v);
    else if (k == "--reset-ms") reset_ms = std::stoi(v);
    else if (k == "--banner") banner = v != "0";
    else if (k == "--reset-repeats") repeats = v != "0";
  }
  // Blocked before any thread starts, so only the watcher below takes them.
  sigset_t quiet;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGUSR1);
  sigaddset(&quiet, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &quiet, nullptr);
  fakes::FakeFluidNC f(o);
  std::thread([&f, quiet] {
    for (int sig = 0; sigwait(&quiet, &sig) == 0;) {
      if (sig == SIGUSR1) f.set_responding(false);
      else f.set_frozen(true);
    }
  }).detach();
  f.set_run(run_ms, run_end);
  f.set_reset(reset_ms, banner, repeats);
  for (const auto& p : refused) f.set_ws_path(p, false);
  for (const auto& [path, file] : answers) f.set_answer(path, fakes::HttpAnswer{200, "text/plain", slurp(file)});
  if (!command_file.empty()) f.set_command_answer(fakes::HttpAnswer{200, "application/json", slurp(command_file)});
  if (!sd_lines.empty()) f.set_sd_listing(sd_lines);
  std::printf("HTTP:%d\nTELNET:%d\n", f.http_port(), f.telnet_port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
