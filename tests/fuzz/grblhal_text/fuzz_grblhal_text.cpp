// libFuzzer harness: the grblHAL driver's parsers of controller replies and program text
// (listing lines of both dialects, acknowledgement limits, dwells and lines held in Idle, the
// Ortur cleaning).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "views/CutNetworkView/grblhal_driver.h"

using views::CutNetworkView::GrblHALDriver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)GrblHALDriver::_parse_listing_line(in, false);
  (void)GrblHALDriver::_parse_listing_line(in, true);
  (void)GrblHALDriver::_ack_timeout_for_line(in);
  (void)GrblHALDriver::_dwell_seconds(in);
  (void)GrblHALDriver::_may_answer_late_in_idle(in);
  (void)GrblHALDriver::_program_lines(in);
  (void)GrblHALDriver::_sanitize_ortur_sd_gcode(in);
  return 0;
}
