#include "views/CameraView/camera_sources.h"

#include <arpa/inet.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/pyvalue.h"
#include "utils/project_store/project_store.h"

namespace views::CameraView {

namespace {

bool missing(const Json* v) { return !v || !pyvalue::truthy(*v); }

const Json* get(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json* v) {
  if (missing(v)) return "";
  return v->is_string() ? v->get<std::string>() : pyvalue::str(*v);
}

std::string one_of(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed)
    if (v == a) return v;
  return "none";
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~'; }

std::string percent(const std::string& s, bool form) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_decode(const std::string& s) {
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      raw += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      raw += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      raw += s[i];
    }
  }
  return pyvalue::decode_utf8_replace(raw);
}

struct Url {
  std::string scheme, netloc, path, query, fragment;
  bool has_netloc = false;
};

// RFC 3986 generic split, scheme lower-cased.
Url split(const std::string& url) {
  Url u;
  std::string rest = url;
  auto colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (ok) {
      u.scheme = pyvalue::lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    u.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    u.has_netloc = true;
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.path = rest;
  bool open = u.netloc.find('[') != std::string::npos, close = u.netloc.find(']') != std::string::npos;
  if (open != close) throw InvalidCameraAddress("Invalid IPv6 URL");
  if (open) {
    auto a = u.netloc.find('['), b = u.netloc.find(']');
    in6_addr six{};
    if (b < a || inet_pton(AF_INET6, u.netloc.substr(a + 1, b - a - 1).c_str(), &six) != 1)
      throw InvalidCameraAddress("Invalid IPv6 URL");
  }
  return u;
}

std::string join(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_netloc && !u.netloc.empty()) {
    out += "//" + u.netloc;
    if (!u.path.empty() && u.path[0] != '/') out += "/";
  }
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

struct HostPort {
  std::string userinfo, host, port;  // host with brackets for IPv6
  bool has_userinfo = false;
};

HostPort host_port(const std::string& netloc) {
  HostPort hp;
  std::string hostport = netloc;
  auto at = netloc.rfind('@');
  if (at != std::string::npos) {
    hp.userinfo = netloc.substr(0, at);
    hp.has_userinfo = true;
    hostport = netloc.substr(at + 1);
  }
  auto close = hostport.find(']');
  auto colon = hostport.find(':', close == std::string::npos ? 0 : close);
  hp.host = hostport.substr(0, colon);
  if (colon != std::string::npos) hp.port = hostport.substr(colon + 1);
  return hp;
}

std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string::npos ? "" : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

Json _settings_data() { return project_store::load_json(project_store::settings_path(), Json::object()); }

Json _normalize_camera_auth(const Json& raw) {
  const Json& a = raw.is_object() ? raw : Json::object();
  std::string qp = pyvalue::strip(text(get(a, "query_param")));
  return Json{{"type", one_of(pyvalue::lower(pyvalue::strip(text(get(a, "type")))), {"basic", "none", "token"})},
              {"username", pyvalue::strip(text(get(a, "username")))},
              {"password", text(get(a, "password"))},
              {"token", text(get(a, "token"))},
              {"query_param", qp.empty() ? "token" : qp}};
}

Json _normalize_camera_config(const Json& raw) {
  const Json& r = raw.is_object() ? raw : Json::object();
  long long index = 0;
  if (const Json* v = get(r, "usb_index"); !missing(v)) {
    std::optional<double> d = v->is_string() ? pyvalue::try_parse_float(v->get<std::string>())
                                             : (v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt);
    if (d && std::isfinite(*d) && *d > 0 && *d < 2e9) index = static_cast<long long>(std::trunc(*d));
  }
  return Json{{"kind", one_of(pyvalue::lower(pyvalue::strip(text(get(r, "kind")))), {"rtsp", "mjpeg", "none", "usb"})},
              {"url", pyvalue::strip(text(get(r, "url")))},
              {"usb_index", index},
              {"auth", _normalize_camera_auth(get(r, "auth") ? *get(r, "auth") : Json())}};
}

Json _camera_registry() {
  Json settings = _settings_data();
  const Json* cs = get(settings, "camera_settings");
  const Json* cams = cs ? get(*cs, "cameras") : nullptr;
  Json out = Json::array();
  if (!cams || !cams->is_array()) return out;
  for (const Json& e : *cams) {
    if (!e.is_object()) continue;
    Json rec = _normalize_camera_config(e);
    rec["id"] = pyvalue::strip(text(get(e, "id")));
    std::string name = pyvalue::strip(text(get(e, "name")));
    rec["name"] = name.empty() ? "Camera" : name;
    if (!rec["id"].get<std::string>().empty()) out.push_back(std::move(rec));
  }
  return out;
}

Json _camera_from_registry(const Json& camera_id) {
  std::string want = pyvalue::strip(text(&camera_id));
  if (want.empty()) return _normalize_camera_config(Json::object());
  for (const Json& rec : _camera_registry())
    if (rec["id"] == want) return rec;
  return _normalize_camera_config(Json::object());
}

std::string _apply_camera_auth(const std::string& url, const Json& auth) {
  Url u = split(url);
  std::string type = text(get(auth, "type"));
  if (type == "basic") {
    std::string user = percent(text(get(auth, "username")), false);
    HostPort hp = host_port(u.netloc);
    if (!user.empty() && !hp.host.empty()) {
      std::string host = pyvalue::lower(hp.host);
      if (!hp.port.empty()) {
        bool digits = hp.port.size() <= 6;
        for (char c : hp.port) digits = digits && c >= '0' && c <= '9';
        if (!digits || std::stol(hp.port) > 65535) throw InvalidCameraAddress("Port out of range 0-65535");
        long port = std::stol(hp.port);
        if (port != 0) host += ":" + std::to_string(port);
      }
      u.netloc = user + ":" + percent(text(get(auth, "password")), false) + "@" + host;
    }
  } else if (type == "token") {
    std::string token = get(auth, "token") && get(auth, "token")->is_string() ? get(auth, "token")->get<std::string>() : text(get(auth, "token"));
    if (!token.empty()) {
      std::string name = pyvalue::strip(text(get(auth, "query_param")));
      if (name.empty()) name = "token";
      auto pairs = query_pairs(u.query);
      std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
      pairs.emplace_back(name, token);
      std::string q;
      for (const auto& [k, v] : pairs) q += (q.empty() ? "" : "&") + percent(k, true) + "=" + percent(v, true);
      u.query = q;
    }
  }
  return join(u);
}

std::optional<CaptureSource> _build_capture_source(const Json& camera) {
  std::string kind = text(get(camera, "kind"));
  if (kind == "usb") {
    long long i = get(camera, "usb_index") && get(camera, "usb_index")->is_number_integer() ? get(camera, "usb_index")->get<long long>() : 0;
    return CaptureSource(static_cast<int>(std::max(0LL, i)));
  }
  std::string address = pyvalue::strip(text(get(camera, "url")));
  if (address.empty()) return std::nullopt;
  // Only network camera protocols reach the capture library: no files, pipes or devices.
  std::string scheme = split(address).scheme;
  if (scheme != "http" && scheme != "https" && scheme != "rtsp")
    throw InvalidCameraAddress("Camera address must use http, https or rtsp");
  const Json* auth = get(camera, "auth");
  return CaptureSource(_apply_camera_auth(address, auth && auth->is_object() ? *auth : Json::object()));
}

std::string _camera_fingerprint(const Json& camera) {
  auto src = _build_capture_source(camera);
  std::string source = !src ? "<no source>"
                            : (std::holds_alternative<int>(*src) ? std::to_string(std::get<int>(*src)) : std::get<std::string>(*src));
  nlohmann::json sorted = nlohmann::json::parse(camera.dump());  // std::map keys: ascending at every level
  return nlohmann::json{{"camera", sorted}, {"source", source}}.dump();
}

namespace {
// "a=1&name=v" with the value of every pair named `lower_name` (any case) masked; `seps`
// are the characters between pairs.
std::string mask_named_values(const std::string& pairs, const std::string& lower_name,
                              const char* seps = "&") {
  if (pairs.empty()) return pairs;
  std::string out;
  size_t start = 0;
  while (start <= pairs.size()) {
    const size_t amp = pairs.find_first_of(seps, start);
    std::string piece = pairs.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = piece.find('=');
    if (eq != std::string::npos && pyvalue::lower(form_decode(piece.substr(0, eq))) == lower_name)
      piece = piece.substr(0, eq + 1) + SECRET_MASK;
    out += piece;
    if (amp == std::string::npos) break;
    out += pairs[amp];
    start = amp + 1;
  }
  return out;
}
}  // namespace

std::string mask_camera_address(const std::string& url, const std::string& query_param) {
  Url u;
  try {
    u = split(url);
  } catch (const std::exception&) {
    return SECRET_MASK;  // an unparsable address might hold anything
  }
  HostPort hp = host_port(u.netloc);
  if (hp.has_userinfo) {
    auto colon = hp.userinfo.find(':');
    if (colon != std::string::npos) {
      std::string hostpart = u.netloc.substr(u.netloc.rfind('@') + 1);
      u.netloc = hp.userinfo.substr(0, colon) + ":" + SECRET_MASK + "@" + hostpart;
    }
  }
  // The token can sit in the query or in a fragment ("#token=..."), and servers take its
  // name in any case, so both parts are masked and names compared without case.
  const std::string name = pyvalue::lower(pyvalue::strip(query_param).empty() ? "token" : pyvalue::strip(query_param));
  u.query = mask_named_values(u.query, name);
  u.fragment = mask_named_values(u.fragment, name, "&?");  // also "#/live?token=..."
  // Keep the address as written otherwise.
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_netloc) out += "//" + u.netloc;
  out += u.path;
  const size_t hash = url.find('#');
  if (url.find('?') < hash) out += "?" + u.query;  // a "?" inside the fragment is no query
  if (hash != std::string::npos) out += "#" + u.fragment;
  return out;
}

Json public_camera_record(const Json& camera) {
  Json out = camera;
  if (out.is_object()) {
    std::string qp = "token";
    if (out.contains("auth") && out["auth"].is_object()) {
      out["auth"]["password"] = "";
      out["auth"]["token"] = "";
      if (out["auth"].contains("query_param") && out["auth"]["query_param"].is_string())
        qp = out["auth"]["query_param"].get<std::string>();
    }
    if (out.contains("url") && out["url"].is_string()) out["url"] = mask_camera_address(out["url"].get<std::string>(), qp);
  }
  return out;
}

std::string scrub_secrets(const std::string& text_in, const CaptureSource& source) {
  if (!std::holds_alternative<std::string>(source)) return text_in;
  const std::string& addr = std::get<std::string>(source);
  std::string out = text_in;
  if (addr.empty()) return out;
  for (size_t p = out.find(addr); p != std::string::npos; p = out.find(addr, p)) {
    out.replace(p, addr.size(), "<camera address>");
    p += 16;
  }
  return out;
}

}  // namespace views::CameraView
