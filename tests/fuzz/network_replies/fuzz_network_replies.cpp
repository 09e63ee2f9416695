// libFuzzer harness: what network controllers and mDNS responders send us. The input is an
// mDNS datagram (parsed, joined, every name offset read) and, line by line, controller
// replies (status reports, start-up banners, FluidNC listing lines, the response queue) and
// "ip" texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "views/CutNetworkView/discovery.h"
#include "views/CutNetworkView/fluidnc_driver.h"

namespace cnv = views::CutNetworkView;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cnv::MdnsRecords m;
  cnv::_parse_packet(in, m);
  (void)cnv::_join_mdns(m, [](const std::string&) { return std::string(); });
  for (size_t i = 0; i < in.size() && i < 512; ++i) (void)cnv::_read_name(in, i);
  static auto driver = std::make_shared<cnv::NetworkDriver>(Json::object());
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t nl = in.find('\n', pos);
    std::string line(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    driver->_apply_status_report(line);
    (void)cnv::is_startup_banner(line);
    if (line.rfind("[FILE:", 0) == 0) (void)cnv::parse_fluidnc_file_line(line);
    (void)cnv::parse_ip(line);
    (void)cnv::FluidNCDriver::_join_sd_path(line, line);
    (void)cnv::config_file_name(line);
    // The response queue (kept across inputs) stays within its bytes, whatever lines come.
    driver->response_queue.push(line);
    if (driver->response_queue.bytes() > cnv::NetworkDriver::kResponseQueueBytes) __builtin_trap();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
