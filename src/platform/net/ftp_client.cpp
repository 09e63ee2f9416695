/*
 * Stores or retrieves one file per call over FTP, with a fresh libcurl handle each time. The
 * blocking functions check the name, build the URL, configure the handle, attach a read or write
 * callback and run the transfer; a failure becomes FtpError. Socket and debug callbacks share a
 * small record with which they see to it that QUIT is sent before the control connection closes.
 * The awaitable functions run the blocking ones through async::run_blocking.
 */
#include "platform/net/ftp_client.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace net {
namespace {

// Several worker threads may arrive here together, and libcurl's global set-up should run once,
// before any handle exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl sends QUIT when it closes a healthy control connection, but not after every
// failure (a refused login, for one). The control socket is the first one it opens; when
// it is closed without a QUIT having gone out, one is written first.
struct Control {
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool quit_sent = false;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* c = static_cast<Control*>(user);
  curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  // A failed socket() returns -1, which equals CURL_SOCKET_BAD, so the slot stays free for the
  // next attempt.
  if (c->fd == CURL_SOCKET_BAD) c->fd = s;
  return s;
}

int close_socket(void* user, curl_socket_t s) {
  auto* c = static_cast<Control*>(user);
  if (s == c->fd && !c->quit_sent) {
    // The length leaves out the terminating zero. The send neither blocks nor raises SIGPIPE when
    // the peer is gone.
    static const char quit[] = "QUIT\r\n";
    (void)::send(s, quit, sizeof quit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    c->quit_sent = true;
  }
  return ::close(s);
}

int watch_commands(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Outgoing FTP commands arrive here as header data. The data has no terminating zero, so its
  // size is checked before the comparison.
  if (type == CURLINFO_HEADER_OUT && size >= 4 && std::memcmp(data, "QUIT", 4) == 0)
    static_cast<Control*>(user)->quit_sent = true;
  return 0;
}

// Owns the handle. libcurl keeps pointers to the control record and the error buffer inside this
// object, so it must not be copied or moved.
struct Easy {
  CURL* h;
  char errbuf[CURL_ERROR_SIZE] = {};
  Control control;
  Easy() : h((global_init(), curl_easy_init())) {
    if (!h) throw FtpError("FTP client could not be created");
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &control);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &control);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, watch_commands);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &control);
    // libcurl calls the debug callback only in verbose mode; without this quit_sent would miss the
    // QUIT that libcurl sends itself.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  // Cleanup closes the cached control connection, which is where QUIT goes out.
  ~Easy() { curl_easy_cleanup(h); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

void check_name(const std::string& name) {
  if (name.empty()) throw FtpError("empty file name");
  // A line break in the name would end the FTP command early.
  for (unsigned char c : name)
    if (c < 32 || c == 127) throw FtpError("file name with a control character");
}

std::string url_for(const FtpTarget& t, const std::string& name) {
  if (t.host.empty()) throw FtpError("no FTP host");
  // These characters would change how the URL is split into user, host and path.
  for (unsigned char c : t.host)
    if (c <= 32 || c == 127 || c == '/' || c == '@' || c == '?' || c == '#')
      throw FtpError("invalid FTP host");
  // Escaping turns "a b/c" into "a%20b%2Fc", so a slash stays part of the name.
  char* esc = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
  if (!esc) throw FtpError("file name could not be encoded");
  std::string url = "ftp://" + t.host + ":" + std::to_string(t.port) + "/" + esc;
  curl_free(esc);
  return url;
}

void configure(Easy& e, const FtpTarget& t, const std::string& url) {
  long ms = static_cast<long>(t.timeout.count());
  // Rounded up to whole seconds, at least 1: 1500 ms gives 2 and 0 ms gives 1.
  long secs = std::max(1L, (ms + 999) / 1000);
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "ftp");
  // Ignores proxies set in the environment.
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which do not suit worker threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.errbuf);
  // Passive only, and never to a host a PASV reply names.
  curl_easy_setopt(e.h, CURLOPT_FTP_USE_EPSV, 0L);
  curl_easy_setopt(e.h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  curl_easy_setopt(e.h, CURLOPT_FTPPORT, nullptr);
  curl_easy_setopt(e.h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(e.h, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(e.h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  // A transfer slower than 1 byte per second for secs seconds is aborted.
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, secs);
}

void check(CURLcode rc, const Easy& e) {
  if (rc == CURLE_OK) return;
  // The error buffer usually says more than the general text for the code, which serves when the
  // buffer is empty.
  throw FtpError(std::string("FTP: ") + (*e.errbuf ? e.errbuf : curl_easy_strerror(rc)));
}

struct Reader {
  std::string_view data;
  std::size_t pos = 0;
  std::size_t block;
  const FtpBlockCallback* on_block;
};

size_t read_block(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  // With 20000 bytes, blocks of 8192 and room in the buffer, the calls deliver 8192, 8192 and 3616
  // bytes, then 0, which tells libcurl that the data has ended.
  std::size_t len = std::min({size * n, r->block, r->data.size() - r->pos});
  if (len == 0) return 0;
  std::memcpy(buf, r->data.data() + r->pos, len);
  r->pos += len;
  if (*r->on_block) {
    // An exception must not pass through libcurl's C code, so it becomes an abort and reaches the
    // caller as FtpError.
    try {
      (*r->on_block)(len);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }
  return len;
}

size_t append(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  // Any other count would make libcurl fail the transfer.
  return size * n;
}

}  // namespace

void ftp_store_blocking(const FtpTarget& target, const std::string& name, std::string_view data,
                        const FtpBlockCallback& on_block) {
  check_name(name);
  const std::string url = url_for(target, name);
  Easy e;
  configure(e, target, url);
  // A block size of 0 is raised to 1, since a zero-length block would signal the end of the data
  // at once.
  Reader r{data, 0, std::max<std::size_t>(1, target.block_size), &on_block};
  curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, read_block);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &r);
  curl_easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  check(curl_easy_perform(e.h), e);
}

std::string ftp_retrieve_blocking(const FtpTarget& target, const std::string& name) {
  check_name(name);
  const std::string url = url_for(target, name);
  Easy e;
  configure(e, target, url);
  std::string out;
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &out);
  // Throws before the return, so a partly received file is not handed out.
  check(curl_easy_perform(e.h), e);
  return out;
}

async::Awaitable<void> ftp_store(FtpTarget target, std::string name, std::string data,
                                 FtpBlockCallback on_block) {
  // The job refers to the parameters, which are taken by value so that they stay in the coroutine
  // frame while it is suspended.
  auto job = [&] { ftp_store_blocking(target, name, data, on_block); };
  co_await async::run_blocking(job);
}

async::Awaitable<std::string> ftp_retrieve(FtpTarget target, std::string name) {
  auto job = [&] { return ftp_retrieve_blocking(target, name); };
  co_return co_await async::run_blocking(job);
}

}  // namespace net
