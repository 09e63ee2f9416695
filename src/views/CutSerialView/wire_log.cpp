// The serial wire log: in debug mode every line or byte string on a serial link, made
// printable, at level info on the server's root logger.
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "app/application.h"
#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "views/CutSerialView/CutSerialView.h"

namespace views::CutSerialView {

namespace {

// Read by every reader thread at each line: replaced whole, never changed in place.
std::shared_ptr<const std::function<bool()>>& debug_source() {
  static std::shared_ptr<const std::function<bool()>> s;
  return s;
}

bool app_debug() {
  app::Application* a = app::get_app("Tavolin");
  if (!a) return false;
  auto it = a->config.find("DEBUG");
  return it != a->config.end() && pyvalue::truthy(*it);
}

void append_code(std::string& out, uint32_t cp) {
  if (cp >= 32 && cp <= 126) {
    out.push_back(static_cast<char>(cp));
  } else if (cp == 10) {
    out += "\\n";
  } else if (cp == 13) {
    out += "\\r";
  } else {
    out += fmt::format("\\x{:02x}", cp);
  }
}

// Next code point of UTF-8 text; a malformed byte stands for itself.
uint32_t next_cp(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (n <= 0 || i + n >= s.size()) {
    ++i;
    return b;
  }
  uint32_t cp = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n + 1;
  return cp;
}

}  // namespace

void set_debug_source(std::function<bool()> source) {
  std::atomic_store(&debug_source(),
                    source ? std::make_shared<const std::function<bool()>>(std::move(source))
                           : std::shared_ptr<const std::function<bool()>>());
}

bool _debug_wire_enabled() {
  try {
    const auto source = std::atomic_load(&debug_source());
    return source ? (*source)() : app_debug();
  } catch (...) {
    return false;
  }
}

std::string _sanitize_wire_payload(std::string_view payload, PayloadKind kind) {
  std::string out;
  out.reserve(payload.size() + 8);
  if (kind == PayloadKind::Bytes) {
    for (char c : payload) append_code(out, static_cast<unsigned char>(c));
  } else {
    for (size_t i = 0; i < payload.size();) append_code(out, next_cp(payload, i));
  }
  return out;
}

std::string _sanitize_wire_payload(const Json& payload) {
  if (payload.is_null()) return {};
  if (payload.is_string()) return _sanitize_wire_payload(payload.get<std::string>(), PayloadKind::Text);
  return _sanitize_wire_payload(pyvalue::str(payload), PayloadKind::Text);
}

void _wire_log_serial(const std::string& direction, std::string_view payload, PayloadKind kind,
                      const std::string& port, const std::string& machine_id) {
  if (!_debug_wire_enabled()) return;
  std::string label = machine_id.empty() ? "single:" + port : "fleet:" + machine_id + ":" + port;
  applog::get()->info("[WIRE][serial][{}][{}] {}", label, direction, _sanitize_wire_payload(payload, kind));
}

}  // namespace views::CutSerialView
