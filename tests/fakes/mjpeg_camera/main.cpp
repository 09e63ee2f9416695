// fake-mjpeg-camera [--port N] [--size WxH] [--fps F] [--close-after N] [--token T]
// [--user U --password P]: serves an MJPEG camera on 127.0.0.1 until SIGINT or SIGTERM, prints "PORT:n".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/mjpeg_camera/mjpeg_camera.h"

int main(int argc, char** argv) {
  fakes::MjpegCameraOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::atoi(v.c_str());
    if (a == "--size") std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height);
    if (a == "--fps") o.fps = std::atoi(v.c_str());
    if (a == "--close-after") o.close_after = std::atoi(v.c_str());
    if (a == "--token") o.token = v;
    if (a == "--user") o.user = v;
    if (a == "--password") o.password = v;
  }
  testkit::StopSignals stop;
  fakes::MjpegCamera cam(o);
  std::printf("PORT:%d\n", cam.port());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
