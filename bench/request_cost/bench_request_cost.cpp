// What a request costs the built server, beside an earlier build of it when one is named
// (TV_BENCH_BASELINE_DIR: its build folder, holding bin/tavolin-backend), both pinned to the
// same two cores and measured in turns, medians of the rounds:
//
// 1. GET /health and GET /nest (the nesting page of an input id none is stored for),
//    requests per second from a keep-alive load client (8 connections).
// 2. Generate (POST /api/gcode) of one stored layout placing 100 parts of 100 files.
// 3. A quantity edit, a turn and a delete of one part of 100.
// 4. The longest wait of GET /health while POST /nest prepares 5,000, 10,000 and 20,000
//    parts (the event loop's stall), and the time of the POST itself.
// 5. A layout save (POST /api/nesting-sheets) placing 2,000, 5,000 and 10,000 parts that its
//    nesting input recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/e2e.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A reply that stalls for 60 seconds makes recv fail instead of blocking the client thread for
  // good.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// A blocking keep-alive client of one path on one socket.
class Client {
 public:
  // The request text is built once and resent unchanged. HTTP/1.1 keeps the connection open by
  // default, so no Connection header is needed.
  Client(int port, const std::string& path) : port_(port) {
    request_ = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one request and reads its whole reply, returning the status, or -1 on a failure. It
  // connects only when no socket is open, so the call after a failure starts on a new connection.
  int get() {
    if (fd_ < 0) fd_ = connect_loopback(port_);
    if (fd_ < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the benchmark.
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) < 0) return drop();
    // Nothing unread is lost here: the next request goes out only after the previous reply was
    // read in full.
    in_.clear();
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return drop();
      in_.append(buf, static_cast<size_t>(n));
      auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = in_.substr(0, end);
      // Header names may come in any case, so the copy of the head is lowered before the search.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t len = 0;
      if (auto cl = head.find("content-length: "); cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
      // The 4 is the blank line's \r\n\r\n: a head ending at 100 with a 20-byte body needs 124
      // bytes. The status is the three characters after "HTTP/1.1 ", hence offset 9.
      if (in_.size() >= end + 4 + len) return std::stoi(in_.substr(9, 3));
    }
  }

 private:
  // Resetting fd_ makes get() reconnect and keeps the destructor from closing the same descriptor
  // twice.
  int drop() {
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  int port_;
  int fd_ = -1;
  std::string request_;
  std::string in_;
};

// Each thread runs its own Client, as one holds a single socket and buffer. Only 200 replies
// count, so errors lower the rate.
double rps_of(int port, const char* path, double seconds) {
  const int connections = 8;
  std::atomic<long> done{0};
  std::atomic<bool> go{false};
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&] {
      Client client(port, path);
      while (!go) std::this_thread::yield();
      while (Clock::now() < end)
        if (client.get() == 200) ++done;
    });
  const auto start = Clock::now();
  // Releases the waiting threads together, so that creating them does not stagger the load.
  go = true;
  for (auto& t : threads) t.join();
  // Divides by the time until the last thread ended, not by `seconds`, since requests under way at
  // the deadline still finish and are counted.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper
// middle value (index 2 of 4). An empty list gives 0, which line() reads as having no baseline.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// sched_setaffinity acts on a single thread, so each one under /proc/<pid>/task is set. Threads
// started later inherit the mask of the thread that creates them. If the folder can't be opened,
// the loop has no entries.
void pin(pid_t pid, const cpu_set_t& cpus) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof cpus, &cpus);
}

// The temporary stream closes at the end of its statement, so the file is flushed before the
// caller goes on.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A part outline of some size, as an import writes one.
std::string part_svg(int i) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 40 20\" width=\"40mm\" height=\"20mm\"><path d=\"M0 0";
  for (int k = 0; k < 400; ++k) s += " L" + std::to_string((k * 7 + i) % 40) + " " + std::to_string((k * 3) % 20);
  return s + " Z\" fill=\"none\" stroke=\"#000\"/></svg>";
}

// The id "p<i>" ties things together: make_parts names the SVG file by it, and sheet_of puts it in
// data-part-id.
Json part_record(int i) {
  const std::string id = "p" + std::to_string(i);
  return Json{{"id", id},       {"name", "Part " + id}, {"filename", id + ".svg"}, {"width", 40},
              {"height", 20},   {"quantity", 1},        {"is_sheet", false},       {"status", "ok"}};
}

// `n` parts, each in its own file.
void make_parts(const fs::path& storage, int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    write(storage / "active" / "parts" / ("p" + std::to_string(i) + ".svg"), part_svg(i));
    list.push_back(part_record(i));
  }
  write(storage / "active" / "parts.json", list.dump(2));
}

// One sheet placing parts [from, to).
std::string sheet_of(int from, int to) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1200 1200\" width=\"1200mm\" height=\"1200mm\">";
  for (int i = from; i < to; ++i) {
    // Ten columns and ten rows at 110 mm: part 37 goes to (775, 335). Part 137 would land there
    // too, so a sheet should take at most 100 consecutive parts.
    const int x = (i % 10) * 110 + 5, y = ((i / 10) % 10) * 110 + 5;
    s += "<g class=\"part-group\" data-part-id=\"p" + std::to_string(i) + "\" transform=\"translate(" +
         std::to_string(x) + " " + std::to_string(y) + ")\"><path d=\"M0 0 L40 0 L40 20 L0 20 Z\" fill=\"none\" stroke=\"#000\"/></g>";
  }
  return s + "</svg>";
}

// old_server stays null when no baseline is named, so callers check it before use; new_server is
// always set.
struct Pair {
  std::unique_ptr<e2e::Server> old_server, new_server;
};

// Sets TV_BINARY_DIR in this process before the Server is constructed and leaves it set; a null
// `dir` keeps the current value.
std::unique_ptr<e2e::Server> start(const char* dir) {
  if (dir) ::setenv("TV_BINARY_DIR", dir, 1);
  auto s = std::make_unique<e2e::Server>();
  return s;
}

// Starts the baseline first, then puts TV_BINARY_DIR back before starting the new build, which
// would otherwise be started with the baseline's folder. `prepare` runs once per server, on that
// server's own storage, after it is constructed.
Pair start_both(const cpu_set_t& cpus, const std::function<void(const fs::path&)>& prepare = {}) {
  const char* here = std::getenv("TV_BINARY_DIR");
  // Copied because the setenv in start() may invalidate the pointer getenv returned.
  const std::string new_dir = here ? here : "";
  Pair p;
  if (const char* base = std::getenv("TV_BENCH_BASELINE_DIR")) {
    p.old_server = start(base);
    if (prepare) prepare(p.old_server->storage());
    pin(p.old_server->pid(), cpus);
  }
  if (new_dir.empty()) ::unsetenv("TV_BINARY_DIR");
  else ::setenv("TV_BINARY_DIR", new_dir.c_str(), 1);
  p.new_server = start(nullptr);
  if (prepare) prepare(p.new_server->storage());
  pin(p.new_server->pid(), cpus);
  return p;
}

// The ratio is turned so that above 1 means the new build is faster: 20 ms against 10 ms gives
// 2.00x, and 1000 req/s against 1500 gives 1.50x. An old value of 0 prints the new figure alone.
void line(const char* what, double old_v, double new_v, const char* unit, bool higher_better) {
  if (old_v <= 0) {
    std::printf("%-44s new %10.2f %s\n", what, new_v, unit);
    return;
  }
  const double ratio = higher_better ? new_v / old_v : old_v / new_v;
  std::printf("%-44s old %10.2f %s, new %10.2f %s: new at %.2fx the old one's speed\n", what, old_v, unit, new_v, unit,
              ratio);
}

// `f` returns an HTTP status, handed out through `status` so that callers can time and check a
// request in one call.
double ms_of(const std::function<long()>& f, long* status = nullptr) {
  const auto t0 = Clock::now();
  long s = f();
  if (status) *status = s;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void bench_pages(const cpu_set_t& cpus) {
  Pair p = start_both(cpus);
  for (const char* path : {"/health", "/nest?id=bench"}) {
    std::vector<double> o, n;
    // A short run whose result is dropped, so first-request costs stay out of the samples.
    for (auto* s : {p.old_server.get(), p.new_server.get()})
      if (s) rps_of(s->port(), path, 0.3);
    // Swapping the order spreads any drift of the machine over both builds instead of charging it
    // to the one that always runs second.
    for (int r = 0; r < 7; ++r) {  // in turns, each first every other round
      if (p.old_server && r % 2 == 0) o.push_back(rps_of(p.old_server->port(), path, 1.5));
      n.push_back(rps_of(p.new_server->port(), path, 1.5));
      if (p.old_server && r % 2 == 1) o.push_back(rps_of(p.old_server->port(), path, 1.5));
    }
    const std::string what = std::string("GET ") + path;
    line(what.c_str(), median(o), median(n), "req/s", true);
  }
}

void bench_generate(const cpu_set_t& cpus) {
  const int parts = 100;
  Json sheets = Json::array();
  // Four sheets of 25 parts: 0-24, 25-49, 50-74 and 75-99.
  for (int i = 0; i < parts; i += 25) sheets.push_back(sheet_of(i, i + 25));
  // The same SVG texts are stored as toolpath_svg and later sent in the Generate body, so the
  // request matches the stored layout.
  Json stored = Json::array();
  for (const auto& s : sheets) stored.push_back(Json{{"toolpath_svg", s}});
  Pair p = start_both(cpus, [&](const fs::path& storage) { make_parts(storage, parts); });
  const std::string gen_body = Json{{"sheets", sheets}}.dump();
  for (auto* s : {p.old_server.get(), p.new_server.get()})
    if (s) {
      e2e::Reply r = s->post_json("/api/nesting-sheets", Json{{"sheets", stored}}.dump());
      if (r.status != 200) std::printf("storing the layout: %ld %s\n", r.status, r.body.substr(0, 200).c_str());
    }
  // The part files as an import left them, a while before they are cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::vector<double> o, n;
  long status = 0;
  // Returns the milliseconds and leaves the reply's code in the shared `status`, which the loop
  // checks each round.
  auto run = [&](e2e::Server* s) { return ms_of([&] { return s->post_json("/api/gcode", gen_body).status; }, &status); };
  for (auto* s : {p.old_server.get(), p.new_server.get()})
    if (s) run(s);
  for (int r = 0; r < 41; ++r) {  // in turns, each first every other round
    if (p.old_server && r % 2 == 0) o.push_back(run(p.old_server.get()));
    n.push_back(run(p.new_server.get()));
    if (p.old_server && r % 2 == 1) o.push_back(run(p.old_server.get()));
    if (status != 200) {
      std::printf("generate failed: %ld\n", status);
      return;
    }
  }
  line("Generate, 100 placed parts", median(o), median(n), "ms", false);
}

void bench_edits(const cpu_set_t& cpus) {
  Pair p = start_both(cpus, [&](const fs::path& storage) { make_parts(storage, 100); });
  struct Edit {
    const char* name;
    // Builds the body from the round number so that each round has real work: the quantity cycles
    // through 2 to 6 and differs from the round before, and the deletes take p20 to p80, each once
    // and clear of p7 and p8.
    std::function<Json(int)> body;
    const char* path;
  } edits[] = {
      {"quantity edit", [](int r) { return Json{{"id", "p7"}, {"quantity", 2 + r % 5}}; }, "/api/update-part-qty"},
      {"turn", [](int) { return Json{{"id", "p8"}}; }, "/api/rotate-part"},
      {"delete", [](int r) { return Json{{"id", "p" + std::to_string(20 + r)}}; }, "/api/delete-part"},
  };
  for (const auto& e : edits) {
    std::vector<double> o, n;
    long status = 0;
    for (int r = 0; r < 61; ++r) {  // in turns, each first every other round
      // Built outside the timed calls and sent to both servers, so both do the same edit.
      const std::string body = e.body(r).dump();
      auto old_one = [&] {
        if (p.old_server) o.push_back(ms_of([&] { return p.old_server->post_json(e.path, body).status; }, &status));
      };
      if (r % 2 == 0) old_one();
      n.push_back(ms_of([&] { return p.new_server->post_json(e.path, body).status; }, &status));
      if (r % 2 == 1) old_one();
      if (status != 200) {
        std::printf("%s failed: %ld\n", e.name, status);
        // Ends this edit only; the rounds measured so far are still reported and the next edit
        // runs.
        break;
      }
    }
    line(e.name, median(o), median(n), "ms", false);
  }
}

// The longest a GET /health waits while one POST /nest of `n` parts is prepared; the time
// the POST took in `took_ms`.
double nest_stall_ms(e2e::Server& s, int n, double& took_ms) {
  Json parts = Json::array();
  for (int i = 0; i < n; ++i) {
    Json e = part_record(i);
    e["grain_locked"] = false;
    e["target_width"] = nullptr;
    parts.push_back(e);
  }
  // Serialised before the probe and the clock start, so building a body of thousands of parts is
  // in neither figure.
  const std::string body = Json{{"parts", parts}, {"sheet_width", 3000}, {"sheet_height", 2000}, {"spacing", 2},
                                {"border", 0},    {"nesting_mode", "rectangular"}}
                               .dump();
  std::atomic<bool> stop{false};
  double worst = 0;
  // The probe has its own connection and thread, so it keeps asking while the POST blocks this
  // one. Only it writes `worst`, which is read after the join and so needs no atomic.
  std::thread poll([&] {
    Client c(s.port(), "/health");
    while (!stop) worst = std::max(worst, ms_of([&] { return static_cast<long>(c.get()); }));
  });
  const auto t0 = Clock::now();
  e2e::Reply r = s.post_json("/nest", body);
  took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Must come before the join, which would otherwise wait forever.
  stop = true;
  poll.join();
  if (r.status != 200) std::printf("POST /nest of %d parts: %ld %s\n", n, r.status, r.body.substr(0, 200).c_str());
  return worst;
}

void bench_nest(const cpu_set_t& cpus) {
  for (int n : {5000, 10000, 20000}) {
    // A new pair for each size, so the storage holds exactly `n` parts and the servers of the
    // previous size are gone.
    Pair p = start_both(cpus, [&](const fs::path& storage) { make_parts(storage, n); });
    std::vector<double> o, w, o_took, w_took;
    double took = 0;
    for (int r = 0; r < 3; ++r) {
      if (p.old_server) {
        o.push_back(nest_stall_ms(*p.old_server, n, took));
        o_took.push_back(took);
      }
      w.push_back(nest_stall_ms(*p.new_server, n, took));
      w_took.push_back(took);
    }
    const std::string what = "longest /health wait, POST /nest of " + std::to_string(n);
    // The two medians are taken separately, so the stall and the whole time may come from
    // different rounds.
    line(what.c_str(), median(o), median(w), "ms", false);
    const std::string whole = "POST /nest of " + std::to_string(n) + ", whole";
    line(whole.c_str(), median(o_took), median(w_took), "ms", false);
  }
}

void bench_layout_save(const cpu_set_t& cpus) {
  for (int n : {2000, 5000, 10000}) {
    // Names the recorded input's file under tmp/nest_input and goes into the request as
    // nesting_input_id; the two must stay equal for the save to refer to that record.
    const std::string id = "0123abcd-0000-4000-8000-00000000beef";
    Json recorded = Json::object(), sheets = Json::array();
    for (int i = 0; i < n; ++i)
      recorded["p" + std::to_string(i)] = Json{{"name", "Part p" + std::to_string(i)}, {"digest", std::to_string(i)},
                                               {"quantity", 1}, {"grain_locked", false}};
    // 100 parts fill one grid of sheet_of, so 2,000 parts make 20 sheets; std::min keeps the last
    // sheet within `n`.
    for (int i = 0; i < n; i += 100) sheets.push_back(sheet_of(i, std::min(n, i + 100)));
    const std::string recorded_text = recorded.dump();
    Pair p = start_both(cpus, [&](const fs::path& storage) {
      make_parts(storage, n);
      write(storage / "tmp" / "nest_input" / (id + ".parts.json"), recorded_text);
    });
    const std::string body = Json{{"sheets", sheets}, {"nesting_input_id", id}}.dump();
    std::vector<double> o, w;
    long status = 0;
    for (int r = 0; r < 5; ++r) {  // in turns, each first every other round
      auto old_one = [&] {
        if (p.old_server)
          o.push_back(ms_of([&] { return p.old_server->post_json("/api/nesting-sheets", body).status; }, &status));
      };
      if (r % 2 == 0) old_one();
      w.push_back(ms_of([&] { return p.new_server->post_json("/api/nesting-sheets", body).status; }, &status));
      if (r % 2 == 1) old_one();
      if (status != 200) {
        std::printf("layout save of %d parts failed: %ld\n", n, status);
        // Leaves the whole benchmark, so larger sizes are not tried after a failure.
        return;
      }
    }
    const std::string what = "layout save, " + std::to_string(n) + " recorded parts";
    line(what.c_str(), median(o), median(w), "ms", false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // hardware_concurrency may return 0 when the count is unknown; the floor of 4 keeps the
  // subtractions below from wrapping. With 8 CPUs the servers get 7 and 6.
  const unsigned ncpu = std::max(4u, std::thread::hardware_concurrency());
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(ncpu - 1, &cpus);
  CPU_SET(ncpu - 2, &cpus);
  // One optional argument picks a single group, with "health" and "pages" naming the same one. Any
  // other word matches no group, so nothing runs and the exit code is still 0.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "health" || only == "pages") bench_pages(cpus);
  if (only.empty() || only == "generate") bench_generate(cpus);
  if (only.empty() || only == "edits") bench_edits(cpus);
  if (only.empty() || only == "nest") bench_nest(cpus);
  if (only.empty() || only == "layout") bench_layout_save(cpus);
  return 0;
}
