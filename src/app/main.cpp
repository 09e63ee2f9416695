#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/shell.h"
#include "platform/image/image.h"

int main(int argc, char** argv) {
  // OpenCV reads its decoder pixel cap from the environment while it is loaded, before
  // main runs: set it to our own cap and start once more, as a second guard behind the
  // header checks. Should the restart fail, the header checks still hold.
  if (!std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS")) {
    ::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(image::kDefaultMaxPixels).c_str(), 1);
    ::execv("/proc/self/exe", argv);
  }
  return app::main_entry(argc, argv);
}
