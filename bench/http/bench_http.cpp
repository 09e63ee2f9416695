// The HTTP layer and the real server on loopback.
//
// 1. Requests per second on a trivial JSON route of a bare http::Server (Google Benchmark).
// 2. Socket reads that bring a 1.43 MB multipart body (64 KiB blocks, where 512-byte
//    reads took 2,792).
// 3. The built server against nginx (when installed) serving the same bytes, in the same
//    run: GET /health and GET /nest, throughput and p50/p99 from a small keep-alive load
//    client (8 connections), medians of interleaved runs, both servers pinned to the same
//    two cores. Targets: /health at least 0.8x nginx, /nest at least 0.5x.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "support/e2e.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One bare server on the process's one loop thread, shared by the figures below: a second
// thread running the same loop could take the first one's completions and leave it waiting.
struct Backend {
  http::Server server;
  std::thread loop;
  // Written by the loop thread through the access log and read by the main thread, hence atomic.
  // Zero stands for no entry yet.
  std::atomic<std::size_t> last_reads{0};

  Backend() {
    server.get("/ping", "ping", [](http::Request&) -> http::Awaitable<http::Response> {
      co_return http::Response::json({{"status", "ok"}});
    });
    server.route("/upload", {"POST"}, "upload", [](http::Request& req) -> http::Awaitable<http::Response> {
      co_return http::Response::text(std::to_string(req.files().size()));
    });
    server.set_access_log([this](const http::AccessLogEntry& e) { last_reads = e.reads; });
    // Bound before the thread starts, so whoever builds a Backend can use server.port() without
    // waiting for the loop.
    server.bind();
    loop = std::thread([this] { async::run_main(server.run()); });
  }
  ~Backend() {
    // The stop is posted so that it runs on the loop's own thread. The join then waits for run()
    // to end, which must come before the members go, because the thread works on this object.
    async::post_to_loop([this] { server.stop(); });
    loop.join();
  }
};

// Built by the first call of backend() and destroyed by main(), not at static destruction. The
// creation takes no lock: the callers here are on the main thread.
std::unique_ptr<Backend> g_backend;
Backend& backend() {
  if (!g_backend) g_backend = std::make_unique<Backend>();
  return *g_backend;
}

// Returns a connected socket that the caller must close, or -1 after 100 tries 10 ms apart, about
// a second when the connection is refused at once.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A reply that stalls for 10 s makes recv fail, so the caller sees a failed request and doesn't
  // hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

// A blocking keep-alive client on one socket; reconnects when the server closes.
class Client {
 public:
  Client(std::uint16_t port, std::string path) : port_(port) {
    // The request is built once and sent unchanged by each get(), so building it adds nothing to
    // the measured time. HTTP/1.1 keeps the connection open without a header asking for it.
    request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    fd_ = connect_loopback(port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and reads its whole reply; returns the status code (-1 on failure).
  int get() {
    // The socket is missing after a failure or after a reply that announced a close. Opening it
    // here puts the connection time into this call's latency.
    if (fd_ < 0) fd_ = connect_loopback(port_);
    if (fd_ < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the process.
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) return reconnect();
    // One request is under way at a time, so nothing of a later reply can be lost here.
    in_.clear();
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return reconnect();
      in_.append(buf, static_cast<size_t>(n));
      auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t len = 0;
      std::string head = in_.substr(0, end);
      // Header names may come in any case; lowering the head lets the two searches below use plain
      // lower-case text.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("content-length: ");
      if (cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
      // `end` is where the blank line starts and 4 is its length: with end = 100 and a body of 15
      // bytes the reply is complete at 119 bytes. Until then the loop reads on and parses the head
      // again.
      if (in_.size() >= end + 4 + len) {
        // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
        int status = std::stoi(in_.substr(9, 3));
        // The reply is still good, but the server won't take another request on this socket, so
        // the next get() opens a new one.
        if (head.find("connection: close") != std::string::npos) {
          ::close(fd_);
          fd_ = -1;
        }
        return status;
      }
    }
  }

 private:
  // Only drops the socket and reports the failure; the new connection is made by the next get().
  // The failed request is not sent again.
  int reconnect() {
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  std::uint16_t port_;
  int fd_ = -1;
  std::string request_;
  std::string in_;
};

void BM_TrivialRouteKeepAlive(benchmark::State& state) {
  Client client(backend().server.port(), "/ping");
  for (auto _ : state) {
    if (client.get() != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because the request is served on the loop thread while this thread mostly sleeps in
// recv; its own CPU time would leave the server's work out.
BENCHMARK(BM_TrivialRouteKeepAlive)->UseRealTime();

// ---- body reads ----------------------------------------------------------------------

void report_body_reads() {
  // The local name hides the function, so the call has to be qualified.
  Backend& backend = ::backend();
  // Cleared of what the ping requests logged, so that the wait further down can tell when the
  // upload's entry has arrived.
  backend.last_reads = 0;
  const std::string boundary = "----bench";
  std::string file(1430000, '\0');
  // The file holds only letters, so the boundary with its hyphens cannot occur inside it and split
  // the part early.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.svg\"\r\n"
                     "Content-Type: image/svg+xml\r\n\r\n" +
                     file + "\r\n--" + boundary + "--\r\n";
  std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.server.port()) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  int fd = connect_loopback(backend.server.port());
  std::string out = head + body;
  size_t sent = 0;
  // A blocking send may still take only part of the buffer, so the rest is offered again from
  // `sent`.
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  std::string reply;
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The access log is written right after the reply went out.
  for (int i = 0; i < 200 && backend.last_reads == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still zero if no entry came within the 200 waits of 10 ms; the printout then shows 0 bytes per
  // read instead of dividing by zero. With 22 reads it would show about 65,000.
  std::size_t reads = backend.last_reads;
  std::printf("1.43 MB multipart body: %zu socket reads, %.0f bytes per read (512-byte reads: 2,792)\n", reads,
              reads ? static_cast<double>(body.size()) / static_cast<double>(reads) : 0.0);
}

// ---- the built server against nginx ---------------------------------------------------

struct LoadResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // Requests without a 200 reply. They count neither in rps nor in the percentiles.
  long failures = 0;
};

LoadResult run_load(std::uint16_t port, const std::string& path, int connections, double seconds) {
  // One slot per connection, sized before the threads start: each thread writes only its own, so
  // no lock is needed and no slot moves.
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::vector<long> failures(static_cast<size_t>(connections), 0);
  std::atomic<bool> go{false};
  // The deadline is set before the threads exist; the extra 50 ms makes up for starting and
  // connecting them. For 1.5 s it lies 1550 ms from here.
  auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 50);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      // Connects before waiting for `go`, so the first latency holds no connection time and the
      // threads start loading together.
      Client client(port, path);
      while (!go) std::this_thread::yield();
      auto& mine = lat[static_cast<size_t>(c)];
      // Room for 200,000 samples up front keeps reallocation out of the loop in usual runs; a
      // longer series just grows the vector.
      mine.reserve(200000);
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        int status = client.get();
        auto t1 = Clock::now();
        if (status != 200) {
          ++failures[static_cast<size_t>(c)];
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  // Runs until the last thread is done, so requests that finish after the deadline are counted
  // together with the time they took.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  LoadResult r;
  for (size_t c = 0; c < lat.size(); ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    r.failures += failures[c];
  }
  // With no success the rates stay 0, but the failures are already filled in.
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / elapsed;
  // Percentiles are read by index from the sorted samples: with 200 of them p50 is element 100 and
  // p99 is element 198.
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, which asks the kernel to pick a free one; getsockname then tells which it
  // was.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

fs::path find_nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// nginx with one worker process serving the given files from a folder of its own.
class Nginx {
 public:
  Nginx(const fs::path& binary, const std::vector<std::pair<std::string, std::string>>& files) {
    dir_ = fs::temp_directory_path() / ("tv_bench_nginx_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before nginx starts.
    for (const auto& [name, bytes] : files) std::ofstream(dir_ / "www" / name, std::ios::binary) << bytes;
    port_ = free_port();
    // Without daemon and master process the forked child itself serves the requests, so pid_ is
    // the right process to pin, signal and wait for. The high keepalive_requests stops nginx from
    // closing connections during a run. The served files have no extension, so default_type sets
    // their content type.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string()
        << ";\nerror_log " << (dir_ / "error.log").string()
        << " error;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
           "  keepalive_requests 10000000;\n  keepalive_timeout 60s;\n  client_body_temp_path "
        << (dir_ / "body").string() << ";\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root "
        << (dir_ / "www").string()
        << ";\n    location = /health { default_type \"text/plain; charset=utf-8\"; }\n"
           "    location = /nest { default_type \"text/html; charset=utf-8\"; }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // Named strings, because the pointers handed to execl must stay valid until the call.
      std::string conf = (dir_ / "nginx.conf").string(), prefix = dir_.string() + "/",
                  err = (dir_ / "error.log").string();
      ::execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about 5 s for the port to accept. If nginx never comes up, for instance because
    // exec failed and the child left with 127, ok_ stays false.
    for (int i = 0; i < 200; ++i) {
      int fd = connect_loopback_once(port_);
      if (fd >= 0) {
        ::close(fd);
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    // The check matters: a failed fork leaves -1, and kill(-1) would signal every process the user
    // may signal. Waiting for the child before deleting the folder keeps nginx from still writing
    // there.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  // A single try, unlike connect_loopback, so that the constructor sets the pace and the limit of
  // the waiting.
  static int connect_loopback_once(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Every thread of `pid` on the same CPUs.
void pin(pid_t pid, const cpu_set_t& cpus) {
  // The affinity call works on one thread, so each entry of the task folder is set by itself.
  // Threads started later inherit the mask of the thread that creates them.
  fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof cpus, &cpus);
}

// Sorts its own copy and leaves the caller's series in order. Five rounds give the third value; an
// even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void compare_with_nginx() {
  e2e::Server ours;
  // The nesting page of an input id (no nesting input stored: the page's defaults).
  const char* nest_path = "/nest?id=bench";
  e2e::Reply nest = ours.get(nest_path);
  e2e::Reply health = ours.get("/health");
  if (nest.status != 200 || health.status != 200) {
    std::printf("server did not answer %s (%ld) and /health (%ld): no comparison\n", nest_path, nest.status, health.status);
    return;
  }
  std::printf("GET %s: %zu bytes\n", nest_path, nest.body.size());
  fs::path nginx_bin = find_nginx();
  if (nginx_bin.empty()) {
    std::printf("nginx not installed: no comparison with nginx\n");
    return;
  }
  // The bodies just fetched become nginx's files, so both servers send the same content. nginx
  // leaves the query out when it looks up a file, so /nest?id=bench finds "nest".
  Nginx nginx(nginx_bin, {{"health", health.body}, {"nest", nest.body}});
  if (!nginx.ok()) {
    std::printf("nginx did not start: no comparison with nginx\n");
    return;
  }
  // hardware_concurrency may return 0; the lower bound of 2 keeps ncpu - 2 from wrapping around.
  // With 8 CPUs both servers get 7 and 6, while the load threads stay unpinned.
  unsigned ncpu = std::max(2u, std::thread::hardware_concurrency());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(ncpu - 1, &cpus);
  CPU_SET(ncpu - 2, &cpus);
  pin(ours.pid(), cpus);
  pin(nginx.pid(), cpus);

  // TV_BENCH_HTTP_PROFILE=PATH: load only PATH on our server for 20 s (attach a profiler
  // to the server process meanwhile), no comparison; with TV_BENCH_HTTP_PROFILE_NGINX=1
  // nginx is loaded instead, to see where its time goes beside ours.
  if (const char* only = std::getenv("TV_BENCH_HTTP_PROFILE")) {
    // Only the presence of the variable counts, not its value.
    const bool on_nginx = std::getenv("TV_BENCH_HTTP_PROFILE_NGINX") != nullptr;
    std::printf("profiling: %s pid %d, GET %s for 20 s\n", on_nginx ? "nginx" : "server",
                static_cast<int>(on_nginx ? nginx.pid() : ours.pid()), only);
    // Flushed before the 20 s of load, so the pid to attach to is visible at once even when the
    // output goes to a pipe.
    std::fflush(stdout);
    LoadResult r =
        run_load(on_nginx ? nginx.port() : static_cast<std::uint16_t>(ours.port()), only, 8, 20);
    std::printf("GET %s: %.0f req/s\n", only, r.rps);
    return;
  }
  const int connections = 8, rounds = 5;
  const double seconds = 1.5;
  struct Series {
    std::vector<double> rps, p50, p99;
    long failures = 0;
    void add(const LoadResult& r) {
      rps.push_back(r.rps);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      failures += r.failures;
    }
  };
  struct Case {
    const char* path;
    double target;
    Series here, there;
  } cases[] = {{"/health", 0.8, {}, {}}, {nest_path, 0.5, {}, {}}};
  for (auto& c : cases) {  // warm-up
    run_load(static_cast<std::uint16_t>(ours.port()), c.path, connections, 0.3);
    run_load(nginx.port(), c.path, connections, 0.3);
  }
  // The servers take turns within each round, so a slow drift of the machine's speed touches both
  // series alike. Five rounds of two paths on two servers at 1.55 s take about 31 s.
  for (int r = 0; r < rounds; ++r)
    for (auto& c : cases) {
      c.here.add(run_load(static_cast<std::uint16_t>(ours.port()), c.path, connections, seconds));
      c.there.add(run_load(nginx.port(), c.path, connections, seconds));
    }
  for (auto& c : cases) {
    // Each figure gets its own median, so the rate and the percentiles in a line may come from
    // different rounds. The target is only printed; missing it doesn't change the exit code.
    double here = median(c.here.rps), there = median(c.there.rps);
    std::printf(
        "GET %-15s here %8.0f req/s (p50 %.3f ms, p99 %.3f ms), nginx %8.0f req/s (p50 %.3f ms, p99 %.3f ms): "
        "%.2fx nginx (target %.1fx)%s\n",
        c.path, here, median(c.here.p50), median(c.here.p99), there, median(c.there.p50), median(c.there.p99),
        there > 0 ? here / there : 0.0, c.target,
        c.here.failures + c.there.failures ? " (some requests failed)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_body_reads();
  // Ends the bare server and joins its loop thread before the comparison, so it takes no CPU time
  // from the two servers measured there.
  g_backend.reset();
  compare_with_nginx();
  return 0;
}
