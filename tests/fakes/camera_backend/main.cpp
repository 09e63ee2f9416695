// fake-camera-backend [--port N] [--key K] [--tls]: the camera back-end fake for manual runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/camera_backend/camera_backend.h"

int main(int argc, char** argv) {
  fakes::CameraBackend::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last without its value fails this test and falls through to the usage
    // message.
    if (a == "--port" && i + 1 < argc) opt.port = std::stoi(argv[++i]);
    else if (a == "--key" && i + 1 < argc) opt.key = argv[++i];
    else if (a == "--tls") opt.tls = true;
    else {
      std::fprintf(stderr, "usage: %s [--port N] [--key K] [--tls]\n", argv[0]);
      return 2;
    }
  }
  testkit::StopSignals stop;
  fakes::CameraBackend server(opt);
  std::printf("PORT:%d\n", server.port());
  // Output to a pipe is buffered, so without the flush a waiting script would not learn the port
  // chosen.
  std::fflush(stdout);
  stop.wait();
  return 0;
}
