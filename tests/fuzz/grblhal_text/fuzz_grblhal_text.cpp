// libFuzzer harness: the grblHAL driver's parsers of controller replies and program text
// (listing lines of both dialects, acknowledgement limits, dwells and lines held in Idle, the
// Ortur cleaning), and the program's lines: no line holds a CR or LF, CR LF and a lone CR cut
// as LF does, and the refusal of a line too long names a line of the program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  (void)GrblHALDriver::_sanitize_ortur_sd_gcode(in);
  (void)GrblHALDriver::_kept_chars(in);

  const auto lines = GrblHALDriver::_program_lines(in);
  std::string lf;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    lf.push_back(in[i] == '\r' ? '\n' : in[i]);
  }
  if (GrblHALDriver::_program_lines(lf) != lines) std::abort();
  bool too_long = false;
  for (const auto& l : lines) {
    if (l.empty() || l.find_first_of("\r\n") != std::string::npos) std::abort();
    too_long = too_long || GrblHALDriver::_kept_chars(l) > GrblHALDriver::kLineMax;
  }
  const auto err = GrblHALDriver::_long_line_error(in, false);
  if (err.has_value() != too_long) std::abort();
  (void)GrblHALDriver::_long_line_error(in, true);
  return 0;
}
