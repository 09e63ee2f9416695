/*
 * Asks a release server whether a newer version exists and fetches files over HTTP with libcurl,
 * hashing them with SHA-256 as they arrive. check_for_update builds the address, runs http_get
 * through async::run_blocking and compares versions as lists of numbers. The plain calls, http_get
 * and download_to_file, treat a redirect as a failure; the following variants share
 * perform_with_redirects, which makes one request per hop and checks each new address before using
 * it. Every request gets its basic settings from common_options, and transfer failures and bad
 * statuses surface as HttpFailure.
 */
#include "utils/update_client/update_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/logging/logging.h"
#include "common/json_text.h"
#include "common/pyvalue.h"

namespace update_client {

namespace {

void global_init() {
  // A static local is initialised once even when several threads arrive together, so
  // curl_global_init runs a single time, before any of them goes on.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Easy {
  CURL* h;
  // The comma operator runs global_init before the handle is created. When creation fails the
  // constructor throws, so an existing Easy holds a usable handle, which its destructor frees.
  Easy() : h((global_init(), curl_easy_init())) {
    if (!h) throw HttpFailure("cannot create an HTTP client");
  }
  ~Easy() { curl_easy_cleanup(h); }
};

void common_options(CURL* h, const std::string& url, const Timeouts& t, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl hands a redirect back as an ordinary reply. perform_with_redirects depends on this to
  // check the target before a second request goes out.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.connect_s);
  // A stalled read or write of `idle_s` ends the transfer; a slow but steady one goes on.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t.idle_s);
  // Keeps libcurl from using signals for timeouts, which would be unsafe when requests run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Loopback hosts are reached directly even when the environment names a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

// A write error is ours (the sink says why); anything else is the transfer's.
void throw_on_curl_error(CURLcode rc, const char* errbuf, const std::string& url) {
  // The buffer stays empty when libcurl has no detail to give; the general text for the code is
  // used then.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR)
    throw HttpFailure(std::string(*errbuf ? errbuf : curl_easy_strerror(rc)) + " (" + url + ")");
}

void require_2xx(CURL* h, const std::string& url) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw HttpFailure("Server answered with status " + std::to_string(status) + " for url '" + url + "'");
}

// libcurl treats any other return value than the size it passed as a failed write and ends the
// transfer.
size_t append_body(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// A missing key and a value that truthy refuses count as the same thing.
bool is_empty_value(const Json* v) { return !v || !pyvalue::truthy(*v); }

// The pointer refers into obj, so it is good only while obj lives and is not changed.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Version text of a record that is present; raises when the record is not an object.
std::string record_version(const Json& rec) {
  if (!rec.is_object()) throw std::runtime_error("release record is not an object: " + pyvalue::repr(rec));
  const Json* v = member(rec, "version");
  // A record without a usable version gives an empty text, which check_for_update passes over
  // without an error.
  return pyvalue::strip(is_empty_value(v) ? std::string() : pyvalue::str(*v));
}

}  // namespace

// Splits at the dots and reads each part as an integer: 1.10.0 gives 1, 10, 0 and so ranks above
// 1.9.3, which a text comparison would get wrong. One unreadable part turns the whole result into
// a single 0, below every version that starts with 1 or more.
std::vector<int64_t> _parse_version(const std::string& v) {
  std::vector<int64_t> out;
  std::string s = pyvalue::strip(v);
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto n = pyvalue::try_parse_int(part);
    if (!n) return {0};
    out.push_back(*n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Lets a version stored as a JSON number or other type go through the same parser by way of its
// text form.
std::vector<int64_t> _parse_version(const Json& v) { return _parse_version(v.is_string() ? v.get<std::string>() : pyvalue::str(v)); }

// Trailing slashes are removed first, so a base with or without them yields the same address.
std::string check_url(const std::string& base_url, const std::string& current_version) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/releases/latest/linux?current_version=" + current_version;
}

// The body is returned only after both checks: the transfer must have ended well and the status
// must be 2xx, so an error page is never taken for a reply.
std::string http_get(const std::string& url, const Timeouts& t) {
  Easy e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  common_options(e.h, url, t, errbuf);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  throw_on_curl_error(curl_easy_perform(e.h), errbuf, url);
  require_2xx(e.h, url);
  return body;
}

// Both texts are taken by value because the coroutine can be suspended and must not depend on the
// caller's strings. An unreachable server or unreadable reply yields nullopt, while readable JSON
// of the wrong shape throws. The result holds latest_release, latest_patch or both, each only when
// newer than the running version.
async::Awaitable<std::optional<Json>> check_for_update(std::string current_version, std::string base_url) {
  auto log = applog::get();
  std::string url = check_url(base_url, current_version);
  Json reply;
  try {
    // The address is captured by value, so the job carries its own copy to wherever it runs.
    auto job = [url] { return http_get(url, Timeouts{10, 10}); };
    std::string body = co_await async::run_blocking(job);
    reply = json_text::loads(body);
  } catch (const std::exception& e) {
    log->info("Update check failed (non-critical): {}", e.what());
    co_return std::nullopt;
  }
  // Stands outside the try block, so this error reaches the caller and is not logged as a failed
  // check.
  if (!reply.is_object()) throw std::runtime_error("release server reply is not an object: " + pyvalue::repr(reply));
  Json release = nullptr, patch = nullptr;
  // Two reply shapes are understood: an object with latest_release and perhaps latest_patch, or a
  // bare release with its version at the top level. In the second shape no patch is looked for.
  if (reply.contains("latest_release")) {
    release = reply["latest_release"];
    if (const Json* p = member(reply, "latest_patch")) patch = *p;
  } else if (const Json* v = member(reply, "version"); !is_empty_value(v)) {
    release = reply;
  }
  auto running = _parse_version(current_version);
  Json descriptor = Json::object();
  if (pyvalue::truthy(release)) {
    std::string ver = record_version(release);
    // The lists are compared element by element, and a longer list wins when the shorter is its
    // prefix: 1.2.0 counts as newer than 1.2, while 1.2.0 against itself does not.
    if (!ver.empty() && _parse_version(ver) > running) {
      descriptor["latest_release"] = release;
      log->info("New release available: {} (current: {})", ver, current_version);
    }
  }
  if (pyvalue::truthy(patch)) {
    std::string ver = record_version(patch);
    if (!ver.empty() && _parse_version(ver) > running) {
      descriptor["latest_patch"] = patch;
      log->info("New patch available: {} (current: {})", ver, current_version);
    }
  }
  // Nothing newer is reported as nullopt, so a caller never receives an empty object.
  if (descriptor.empty()) co_return std::nullopt;
  co_return descriptor;
}

namespace {

// State shared between download_to_file and its write callback. f and md are borrowed: the
// function closes the file and its unique_ptr frees the digest.
struct Sink {
  std::FILE* f = nullptr;
  EVP_MD_CTX* md = nullptr;
  uint64_t bytes = 0;
  std::string error;
};

size_t write_piece(char* p, size_t sz, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = sz * n;
  // The digest and the count advance only after the write succeeded. Returning 0 makes libcurl
  // stop with a write error, and error holds the text that download_to_file throws.
  if (std::fwrite(p, 1, len, s->f) != len) {
    s->error = "cannot write the downloaded file";
    return 0;
  }
  EVP_DigestUpdate(s->md, p, len);
  s->bytes += len;
  return len;
}

}  // namespace

// Writes the body straight to path and returns its hash and size, so the file never has to fit in
// memory. Opening empties an existing file before the request starts, and a failed transfer does
// not bring the old content back.
DownloadResult download_to_file(const std::string& url, const std::string& path, const Timeouts& t, size_t chunk) {
  Easy e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  sink.md = md.get();
  common_options(e.h, url, t, errbuf);
  curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, static_cast<long>(chunk));
  // Only a 2xx body reaches the file; the status line decides.
  bool status_ok = false;
  // The plus sign turns the lambda into a function pointer, which the variadic curl_easy_setopt
  // needs. For HTTP/1.1 200 OK the first space is at index 8, and atoi reads 200 from index 9.
  // Each later status line overwrites the flag, so an interim reply does not decide.
  auto header_cb = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    std::string line(p, sz * n);
    if (line.rfind("HTTP/", 0) == 0) {
      auto sp = line.find(' ');
      int code = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      *static_cast<bool*>(ud) = code >= 200 && code <= 299;
    }
    return sz * n;
  };
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &status_ok);
  sink.f = std::fopen(path.c_str(), "wb");
  if (!sink.f) throw std::runtime_error("cannot open " + path + " for writing");
  struct Ctx {
    Sink* sink;
    bool* ok;
  } ctx{&sink, &status_ok};
  auto body_cb = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
    auto* c = static_cast<Ctx*>(ud);
    // Reports the piece as consumed, so the transfer ends normally and require_2xx can name the
    // status.
    if (!*c->ok) return sz * n;  // an error body is not the installer
    return write_piece(p, sz, n, c->sink);
  };
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &ctx);
  CURLcode rc = curl_easy_perform(e.h);
  // The file is closed before any of the checks can throw, and the result is kept because buffered
  // data may fail to reach the disk only now.
  bool closed = std::fclose(sink.f) == 0;
  // Must come first, since throw_on_curl_error lets a write error pass.
  if (!sink.error.empty()) throw std::runtime_error(sink.error);
  throw_on_curl_error(rc, errbuf, url);
  require_2xx(e.h, url);
  if (!closed) throw std::runtime_error("cannot write the downloaded file");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  static const char* hex = "0123456789abcdef";
  DownloadResult r;
  // Each byte gives two hex digits, the high half first: 175 is 10 and 15, written af. The 32
  // bytes of SHA-256 make 64 characters.
  for (unsigned i = 0; i < dlen; ++i) {
    r.sha256_hex += hex[digest[i] >> 4];
    r.sha256_hex += hex[digest[i] & 15];
  }
  r.bytes = sink.bytes;
  return r;
}

namespace {

// One request per hop; `sink` gets the body of the reply that is not a redirect.
struct HopSink {
  std::function<void()> reset;                          // a new hop begins
  std::function<bool(const char*, size_t)> write;       // false: stop (error kept by the sink)
};

// Each pass of the loop is a complete request with its own handle, so the time and size limits
// apply to each hop and not to the chain. The function returns after a 2xx reply or a sink that
// stopped; other outcomes throw. Callers with a sink that can fail must look at its error
// afterwards.
void perform_with_redirects(const std::string& first_url, const RequestOptions& o, HopSink& sink, size_t chunk) {
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    Easy e;
    char errbuf[CURL_ERROR_SIZE] = {0};
    common_options(e.h, url, o.timeouts, errbuf);
    if (chunk) curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, static_cast<long>(chunk));
    if (o.total_s > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT, o.total_s);
    // Lets libcurl refuse a reply whose announced length is too large. The count in body_cb covers
    // replies that announce none.
    if (o.max_bytes > 0) curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_bytes));
    curl_slist* hdrs = nullptr;
    for (const auto& h : o.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    // libcurl keeps only a pointer to the list, so the guard holds it until the transfer is over
    // and frees it on every way out.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdr_guard(hdrs, curl_slist_free_all);
    if (hdrs) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, hdrs);
    struct Ctx {
      HopSink* sink;
      long status = 0;
      uint64_t bytes = 0;
      uint64_t cap = 0;
      bool over = false;
    } ctx{&sink, 0, 0, o.max_bytes, false};
    auto header_cb = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
      std::string line(p, sz * n);
      if (line.rfind("HTTP/", 0) == 0) {
        auto sp = line.find(' ');
        static_cast<Ctx*>(ud)->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
      }
      return sz * n;
    };
    auto body_cb = +[](char* p, size_t sz, size_t n, void* ud) -> size_t {
      auto* c = static_cast<Ctx*>(ud);
      size_t len = sz * n;
      if (c->status < 200 || c->status > 299) return len;  // redirect and error bodies are dropped
      c->bytes += len;
      // A cap of 0 means no limit. With a cap of 100, two pieces of 60 bytes make 120: the first
      // reaches the sink, the second sets over and ends the transfer.
      if (c->cap && c->bytes > c->cap) {
        c->over = true;
        return 0;
      }
      return c->sink->write(p, len) ? len : 0;
    };
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, body_cb);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &ctx);
    // Called directly and not from a libcurl callback, so an exception thrown by the sink passes
    // through C++ code only.
    sink.reset();
    CURLcode rc = curl_easy_perform(e.h);
    // Tested before the write error below, because exceeding the cap also ends as a write error
    // and would otherwise return as if the sink had stopped.
    if (ctx.over || rc == CURLE_FILESIZE_EXCEEDED)
      throw HttpFailure("The reply is larger than " + std::to_string(o.max_bytes) + " bytes (" + url + ")");
    if (rc == CURLE_WRITE_ERROR) return;  // the sink keeps its own error
    throw_on_curl_error(rc, errbuf, url);
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
      // The text behind location belongs to the handle, which is destroyed at the end of this
      // pass, so it is copied.
      std::string next = location;
      // With max_redirects at 3, hops 0 to 2 may redirect and a redirect on hop 3 throws, which
      // allows four requests in all.
      if (hop >= o.max_redirects) throw HttpFailure("Too many redirects (" + url + ")");
      if (!is_secure_download_url(next)) throw HttpFailure("Redirect to an address that is not https: " + next);
      url = next;
      continue;
    }
    require_2xx(e.h, url);
    return;
  }
}

}  // namespace

std::string http_get_following(const std::string& url, const RequestOptions& o) {
  std::string body;
  HopSink sink{[&] { body.clear(); },
               [&](const char* p, size_t n) {
                 body.append(p, n);
                 return true;
               }};
  perform_with_redirects(url, o, sink, 0);
  return body;
}

// Like download_to_file, but across redirects. The file and digest start afresh on each hop; since
// redirect bodies are dropped, both cover only the final reply.
DownloadResult download_following(const std::string& url, const std::string& path, const RequestOptions& o,
                                size_t chunk) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) throw std::runtime_error("SHA-256 unavailable");
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(nullptr, std::fclose);
  uint64_t bytes = 0;
  std::string error;
  HopSink sink{[&] {
                 f.reset(std::fopen(path.c_str(), "wb"));
                 if (!f) throw std::runtime_error("cannot open " + path + " for writing");
                 EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
                 bytes = 0;
               },
               [&](const char* p, size_t n) {
                 if (std::fwrite(p, 1, n, f.get()) != n) {
                   error = "cannot write the downloaded file";
                   return false;
                 }
                 EVP_DigestUpdate(md.get(), p, n);
                 bytes += n;
                 return true;
               }};
  perform_with_redirects(url, o, sink, chunk);
  // perform_with_redirects returns normally after a failed write, so without this test a cut-off
  // file would be reported as complete.
  if (!error.empty()) throw std::runtime_error(error);
  // Released and closed by hand because the unique_ptr would discard the result of fclose, and
  // with it a failed final flush.
  if (f && std::fclose(f.release()) != 0) throw std::runtime_error("cannot write the downloaded file");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  static const char* hex = "0123456789abcdef";
  DownloadResult r;
  for (unsigned i = 0; i < dlen; ++i) {
    r.sha256_hex += hex[digest[i] >> 4];
    r.sha256_hex += hex[digest[i] & 15];
  }
  r.bytes = bytes;
  return r;
}

// Returns the path alone, so /a/b.bin followed by ?x=1 gives /a/b.bin. Schemes that libcurl cannot
// transfer are accepted too; text that does not parse gives an empty string.
std::string url_path(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  std::string out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) out = p;
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

// Accepts https to any host and plain http only to this machine. A text without a scheme does not
// parse with these flags and is refused.
bool is_secure_download_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? pyvalue::lower(scheme) : "";
    std::string h = host ? pyvalue::lower(host) : "";
    in_addr a4{};
    // libcurl returns an IPv6 host with its brackets, hence the form compared here. For IPv4 the
    // top byte decides, so all of 127.x.x.x counts as loopback.
    bool loopback = h == "localhost" || h == "[::1]" ||
                    (inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127);
    ok = s == "https" || (s == "http" && loopback);
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace update_client
