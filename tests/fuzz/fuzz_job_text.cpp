// A serial job's program, posted as text, through the line preparation; the same program as
// the run page's list of lines must come out the same, byte for byte. Each line is also read as
// a status report's buffer field, as a dwell and as a spindle start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "views/CutSerialView/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace views::CutSerialView::detail;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const JobLines text = prepare_job_text(in);
  Json list = Json::array();
  for_each_line(in, [&](std::string_view line) {
    list.push_back(std::string(line));
    return true;
  });
  const JobLines listed = prepare_job(list);
  if (text.error != listed.error || text.text != listed.text || text.lines != listed.lines) std::abort();
  if (!text.error && text.total != listed.total) std::abort();
  // Every line ends with its line feed and holds no other.
  uint32_t start = 0;
  for (const auto& [pos, end] : text.lines) {
    if (end <= start || end > text.text.size() || text.text[end - 1] != '\n') std::abort();
    if (std::string_view(text.text).substr(start, end - 1 - start).find_first_of("\r\n") != std::string_view::npos)
      std::abort();
    start = end;
  }
  if (start != text.text.size()) std::abort();
  // The same lines read as controller reports and dwells: figures of any length.
  for (size_t s = 0; s < in.size();) {
    size_t nl = in.find('\n', s);
    if (nl == std::string_view::npos) nl = in.size();
    const std::string_view line = in.substr(s, nl - s);
    if (auto free = report_rx_free(line); free && *free < 0) std::abort();
    if (!(dwell_seconds(line) >= 0.0)) std::abort();
    if (!is_dwell(line) && dwell_seconds(line) != 0.0) std::abort();
    if (starts_spindle(line) && line.find_first_of("Mm") == std::string_view::npos) std::abort();
    s = nl + 1;
  }
  return 0;
}
