// Upper-casing of layer names beyond ASCII, as the layer lists are compared: Latin-1,
// Latin Extended-A, Greek and Cyrillic letters, with the special cases that grow (ß -> SS).
#include "common/pyvalue.h"
#include "utils/dxf_processor/layer_case.h"

namespace dxf_processor {

namespace {

// One code point and its length; invalid bytes are passed through as they are.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size() || !pyvalue::is_valid_utf8(s.substr(i, len))) {
    cp = 0xFFFFFFFF;
    return 1;
  }
  if (len == 1) {
    cp = c;
  } else {
    cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return len;
}

// Upper case of one code point; `extra` receives a second code point for expansions.
uint32_t upper_cp(uint32_t c, uint32_t& extra) {
  extra = 0;
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if (c == 0xB5) return 0x39C;
  if (c == 0xDF) {
    extra = 'S';
    return 'S';
  }
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  if (c == 0x149) {
    extra = 'N';
    return 0x2BC;
  }
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 37;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 63;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c & 1) ? c - 1 : c;
  return c;
}

}  // namespace

std::string layer_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (cp == 0xFFFFFFFF) {
      out += s[i];
    } else {
      uint32_t extra = 0;
      pyvalue::append_utf8(out, upper_cp(cp, extra));
      if (extra) pyvalue::append_utf8(out, extra);
    }
    i += n;
  }
  return out;
}

}  // namespace dxf_processor
