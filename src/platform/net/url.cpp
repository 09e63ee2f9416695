// Percent-encoding and URL parsing of the client side.
#include <cctype>

#include "platform/http/http.h"
#include "platform/net/net.h"

namespace net {

std::string percent_encode(std::string_view s) { return http::percent_encode(s, ""); }

namespace {
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool path_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (path_char(c) || (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2]))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encode_query(const Pairs& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

std::string Url::host_header() const {
  uint16_t def = (scheme == "http" || scheme == "ws") ? 80 : 443;
  return port == def ? host : host + ":" + std::to_string(port);
}

Url parse_url(std::string_view url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) throw NetError("Invalid URL: " + std::string(url));
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "ws") throw NetError("Unsupported URL scheme: " + u.scheme);
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) throw NetError("Invalid URL: " + std::string(url));
  u.port = 80;
  auto colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view p = authority.substr(colon + 1);
    if (p.empty() || p.size() > 5) throw NetError("Invalid URL port: " + std::string(url));
    unsigned v = 0;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw NetError("Invalid URL port: " + std::string(url));
      v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) throw NetError("Invalid URL port: " + std::string(url));
    u.port = static_cast<uint16_t>(v);
  }
  if (host.empty()) throw NetError("Invalid URL: " + std::string(url));
  u.host = std::string(host);
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  auto q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  u.target = encode_path(path.empty() ? std::string_view("/") : path);
  if (u.target.front() != '/') u.target.insert(u.target.begin(), '/');
  if (q != std::string_view::npos) u.target += std::string(tail.substr(q));
  return u;
}

std::string build_multipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  auto quote = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"') o += "%22";
      else if (c == '\r') o += "%0D";
      else if (c == '\n') o += "%0A";
      else o += c;
    }
    return o;
  };
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quote(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + quote(*p.filename) + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n";
    body += p.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace net
