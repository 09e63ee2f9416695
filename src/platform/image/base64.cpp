// Base64 and data URLs.
#include <array>

#include "platform/image/image.h"

namespace image {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  // 0xff marks a character outside the alphabet. Zero could not serve, since it is the value of
  // 'A'.
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  // Bits of the last character that did not fit into a byte yet: 4 after the second character of a
  // group, 2 after the third.
  unsigned left = 0;
  for (unsigned char ch : text) {
    if (ch == '=') {
      // A complete padding ends the data; a stray "=" is skipped like any foreign character.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    uint8_t v = kTable[ch];
    if (v == 0xff) continue;
    switch (quad_pos) {
      case 0: left = v; quad_pos = 1; break;
      // For "TWE=": T is 19 and W is 22, so this pushes 19 << 2 | 22 >> 4 = 77 ('M') and keeps 6;
      // E is 4, so the next case pushes 6 << 4 | 4 >> 2 = 97 ('a').
      case 1: out.push_back(char((left << 2) | (v >> 4))); left = v & 0x0f; quad_pos = 2; break;
      case 2: out.push_back(char((left << 4) | (v >> 2))); left = v & 0x03; quad_pos = 3; break;
      default: out.push_back(char((left << 6) | v)); left = 0; quad_pos = 0; break;
    }
  }
  // One leftover character carries 6 bits, too few for a byte. Two or three are refused as well,
  // so unpadded input throws.
  if (quad_pos == 1) throw DecodeError("Invalid base64-encoded string");
  if (quad_pos != 0) throw DecodeError("Incorrect padding");
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast to unsigned char keeps bytes from 0x80 up from sign-extending into the neighbouring
  // bits of n.
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned n = b(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned n = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string data_url_bytes(std::string_view url) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) throw DecodeError("data URL without a comma");
  // Whatever precedes the first comma is dropped unread.
  return base64_decode(url.substr(comma + 1));
}

}  // namespace image
