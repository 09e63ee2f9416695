// fake-camera-backend [--port N] [--key K] [--tls]: the camera back-end fake for manual runs.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/camera_backend/camera_backend.h"

int main(int argc, char** argv) {
  fakes::CameraBackend::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) opt.port = std::stoi(argv[++i]);
    else if (a == "--key" && i + 1 < argc) opt.key = argv[++i];
    else if (a == "--tls") opt.tls = true;
    else {
      std::fprintf(stderr, "usage: %s [--port N] [--key K] [--tls]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fakes::CameraBackend server(opt);
  std::printf("PORT:%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
