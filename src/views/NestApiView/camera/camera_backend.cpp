/*
 * Sends single HTTP requests to the address in CAMERA_BACKEND_URL and turns the outcome into a
 * JSON object. The async call hands its arguments to the blocking one on the worker pool; that one
 * checks the address, then whether the key may travel there, and only then builds and runs the
 * libcurl transfer. Unusable address settings are thrown as exceptions, while failed transfers and
 * HTTP errors come back as objects with "success" false. An object from a 2xx reply is passed on
 * unchanged, so callers must still look at its "success". Between calls only the timings and the
 * one-time libcurl start are kept.
 */
#include "views/NestApiView/camera/camera_backend.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/pyvalue.h"

namespace views::NestApiView {

// One shared object; a change applies to requests started afterwards, as each reads the values
// anew.
CameraBackendTimings& camera_backend_timings() {
  static CameraBackendTimings t;
  return t;
}

namespace {

// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "status_code" is what the camera routes use as the HTTP status of their own answer.
Json failure(const std::string& error, int status) {
  return Json{{"success", false}, {"error", error}, {"status_code", status}};
}

// Owns the URL handle and frees it on each way out. part() copies the component and releases
// libcurl's text; a component that is absent gives "".
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string part(CURLUPart p) const {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, 0) != CURLUE_OK || !out) return {};
    std::string s = out;
    curl_free(out);
    return s;
  }
};

bool is_loopback_host(std::string host) {
  host = pyvalue::lower(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

struct Sink {
  std::string body;
  size_t cap = 0;
  bool over = false;
};

// libcurl calls this for each chunk. The cap is tested before the append, so with a cap of 100 and
// 90 bytes held, a chunk of 20 adds nothing and stops the transfer. The flag lets the caller tell
// this from other write errors.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<Sink*>(user);
  if (out->body.size() + size * n > out->cap) {
    out->over = true;
    return 0;  // aborts the transfer
  }
  out->body.append(data, size * n);
  return size * n;
}

void global_init() {
  // Several workers may send their first request at once; call_once makes the others wait until
  // libcurl is ready.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// An address that cannot be parsed gives false, so doubt means the key stays here.
bool bearer_key_allowed(const std::string& url) {
  CurlUrl parsed;
  if (curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = pyvalue::lower(parsed.part(CURLUPART_SCHEME));
  return scheme == "https" || (scheme == "http" && is_loopback_host(parsed.part(CURLUPART_HOST)));
}

std::string camera_backend_base_url() {
  std::string url = env("CAMERA_BACKEND_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A value of only blanks or only slashes counts as not configured.
bool _camera_backend_configured() { return !pyvalue::strip(camera_backend_base_url()).empty(); }

Json camera_backend_request_blocking(const std::string& path, const std::string& method,
                                     const std::optional<Json>& payload) {
  if (!_camera_backend_configured()) throw std::runtime_error("Camera backend is not configured");
  const std::string url = camera_backend_base_url() + path;
  const std::string key = env("CAMERA_BACKEND_API_KEY");

  CurlUrl parsed;
  if (curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("Camera backend address cannot be parsed");
  const std::string scheme = pyvalue::lower(parsed.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("Camera backend address must be http or https");
  // The bearer key travels only encrypted or to this machine.
  if (!key.empty() && !bearer_key_allowed(url))
    return failure("Camera backend key is only sent over https or to a loopback address", 502);

  global_init();
  // The owner releases the handle on each of the returns below.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return failure("Could not start a request", 502);
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::string body;
  if (payload) {
    body = json_text::dumps(*payload);
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  // curl_slist_append copies the text, so the temporary may end with this line.
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  // A header name without a value removes the header: libcurl would otherwise send "Expect:
  // 100-continue" with larger bodies and wait for an answer.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);

  const auto& t = camera_backend_timings();
  Sink sink;
  sink.cap = t.max_body_bytes;
  const std::string& reply = sink.body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // With redirects off, the Authorization header goes to no address but the one checked above; a
  // 3xx answer becomes a failure further down.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for timeouts, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // "*" switches proxies off for all hosts, whatever the proxy variables of the environment say.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, pyvalue::upper(method).c_str());
  if (payload) {
    // libcurl keeps only the pointer here, so `body` has to live until the transfer has ended.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  } else if (pyvalue::upper(method) == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t.connect_ms);
  // A reply that stalls for the idle time (no byte at all) counts as timed out.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The limit counts whole seconds: 12000 ms gives 12, and anything below 2000 ms gives 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, t.idle_ms / 1000));
  // An idle time under one second cannot be expressed above, so the whole transfer is limited
  // instead: 500 ms to connect and 200 ms idle give 700 ms.
  if (t.idle_ms < 1000) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, t.connect_ms + t.idle_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Tested first, because libcurl would report the stop in on_body only as a general write
    // error.
    if (sink.over) return failure("Camera backend reply is too large", 502);
    const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return failure(text, 502);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400)
    return failure(fmt::format("Camera backend answered with a redirect (HTTP {}), not followed", status), 502);
  if (status >= 200 && status < 300) {
    if (!pyvalue::is_valid_utf8(reply)) return Json{{"success", false}, {"error", "Invalid backend response"}};
    try {
      Json v = json_text::loads(reply);
      if (v.is_object()) return v;
    } catch (const std::exception&) {
    }
    return Json{{"success", false}, {"error", "Invalid backend response"}};
  }
  // An HTTP error: the body's object or its text; never a success.
  const std::string text = pyvalue::decode_utf8_replace(reply);
  Json out;
  try {
    out = json_text::loads(text);
  } catch (const std::exception&) {
    out = nullptr;
  }
  // A 404 with the text "gone" gives {"error": "gone"}, an empty body gives "HTTP 404". An object
  // is kept with its own members.
  if (!out.is_object()) out = Json{{"error", text.empty() ? fmt::format("HTTP {}", status) : text}};
  // Written after the body is taken over, so a "success": true sent along with an error status
  // does not survive.
  out["success"] = false;
  out["status_code"] = int(status);
  return out;
}

async::Awaitable<Json> _camera_backend_request(std::string path, std::string method,
                                               std::optional<Json> payload) {
  if (!_camera_backend_configured()) throw std::runtime_error("Camera backend is not configured");
  // By reference: the arguments live in this frame until the worker is done.
  Json result = co_await async::run_blocking([&] { return camera_backend_request_blocking(path, method, payload); });
  co_return result;
}

bool _session_connected_from_backend(const Json& data) {
  if (!data.is_object()) return false;
  // The first flag present decides, even when it is false: {"connected": false, "status": "ready"}
  // gives false without looking at the status.
  for (const char* k : {"connected", "is_connected", "client_connected", "phone_connected", "has_client"})
    if (data.contains(k)) return pyvalue::truthy(data[k]);
  Json status = data.contains("status") ? data["status"] : Json(nullptr);
  // null, 0 and "" all become the empty text, which matches none of the states below.
  if (!pyvalue::truthy(status)) status = "";
  if (!status.is_string()) return false;
  const std::string s = pyvalue::lower(pyvalue::strip(status.get<std::string>()));
  return s == "ready" || s == "connected" || s == "uploaded" || s == "uploading" || s == "processing";
}

}  // namespace views::NestApiView
