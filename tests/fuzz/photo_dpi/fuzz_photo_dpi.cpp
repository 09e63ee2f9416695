// libFuzzer harness: the resolution reader walks untrusted PNG and JPEG headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image/photo_dpi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)image::photo_dpi(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
