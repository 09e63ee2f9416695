#pragma once
// The release server client: the start-up update check and the installer download. The
// requests run on the worker pool (curl), limited to http and https, redirects never
// followed, certificates verified.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"

namespace update_client {

// Dotted version to integers; {0} when any part is not an integer.
std::vector<int64_t> _parse_version(const Json& v);
std::vector<int64_t> _parse_version(const std::string& v);

// Asks the release server once; an UpdateDescriptor ({"latest_release", "latest_patch"}, at
// least one) or nothing. Request failures are logged and give nothing; a reply that is not
// an object, or a record that is not one, raises.
async::Awaitable<std::optional<Json>> check_for_update(std::string current_version, std::string base_url);

// Address of the check request: base without trailing "/", the fixed path and the running
// version as given.
std::string check_url(const std::string& base_url, const std::string& current_version);

struct HttpFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Timeouts {
  long connect_s = 10;
  long idle_s = 10;  // longest stall of one read or write
};

// One GET; the body when the status is 2xx, else HttpFailure. Blocking: run it off the loop.
std::string http_get(const std::string& url, const Timeouts& t);

struct DownloadResult {
  std::string sha256_hex;  // lower case
  uint64_t bytes = 0;
};
// Streams the body of a 2xx GET into `path` (truncating it) in pieces of `chunk` bytes and
// digests the same pieces. Blocking.
DownloadResult download_to_file(const std::string& url, const std::string& path, const Timeouts& t,
                                size_t chunk = 65536);

// Options of the requests that follow redirects: each hop (at most `max_redirects`) must
// pass `is_secure_download_url`, else HttpFailure "Redirect to an address that is not
// https: ...". `max_bytes` caps the body (0: none), `total_s` the whole transfer (0: none).
struct RequestOptions {
  Timeouts timeouts;
  std::vector<std::string> headers;  // "Name: value"
  int max_redirects = 0;
  uint64_t max_bytes = 0;
  long total_s = 0;
};
// GET with redirects; the body of the final 2xx reply, else HttpFailure. Blocking.
std::string http_get_following(const std::string& url, const RequestOptions& o);
// download_to_file with redirects and the caps of `o`. Blocking.
DownloadResult download_following(const std::string& url, const std::string& path, const RequestOptions& o,
                                size_t chunk = 1 << 20);

// The path part of an address as written (still percent-encoded; "" when none).
std::string url_path(const std::string& url);

// https, or http to a loopback host (127.0.0.0/8, localhost, ::1).
bool is_secure_download_url(const std::string& url);

}  // namespace update_client
