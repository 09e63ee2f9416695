/*
 * Starts the backend as a child process, follows its standard output and sends it HTTP requests
 * through libcurl. The Server constructor builds a private folder and environment, forks, and
 * reads lines until READY, taking the port from a PORT line on the way; later requests build their
 * URLs from that port. The constructor and wait_exit() both read through read_line(), sharing its
 * buffer of unfinished text and its list of finished lines.
 */
#include "support/e2e.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

size_t on_body(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// libcurl calls this once per header line. A line without a colon, such as the status line or the
// closing blank one, is skipped; a repeated header keeps only its last value.
size_t on_header(char* p, size_t sz, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    r->headers[name] = value;
  }
  return sz * n;
}

// A fake browser that only records how it was called.
void write_fake_browser(const fs::path& dir, const std::string& name) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> \"" << (dir / "browser-calls.log").string() << "\"\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), ::tolower);
  auto it = headers.find(n);
  return it == headers.end() ? "" : it->second;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last one: field 3 begins two characters further on.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, 150 + 50
  // ticks give 2.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_when_idle(pid_t pid) {
  double last = cpu_seconds(pid);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < end) {
    ::usleep(500 * 1000);
    const double now = cpu_seconds(pid);
    // A process that has gone reads as 0, which makes the difference negative or zero and ends the
    // wait with 0.
    if (now - last < 0.02) return now;
    last = now;
  }
  return last;
}

fs::path server_binary() {
  const char* b = std::getenv("TV_BINARY_DIR");
  fs::path dir = b ? b : TV_BINARY_DIR;
  return dir / "bin" / "tavolin-backend";
}

Reply http(const std::string& method, const std::string& url, const std::string& body,
           const std::map<std::string, std::string>& headers, double timeout_s) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    // libcurl keeps only the pointer, so body must live until the transfer ends; the explicit size
    // lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hl = nullptr;
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  // A header name with nothing after the colon removes libcurl's own header, here the Expect:
  // 100-continue that can delay larger bodies.
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  // Thrown only after the list and handle are freed. An HTTP error status such as 404 is no
  // failure here and comes back in the Reply.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("http: ") + curl_easy_strerror(rc) + " " + url);
  return r;
}

Server::Server(const Options& opt) {
  tmp_root_ = tmp_.path();
  storage_ = tmp_root_ / "storage";
  fake_bin_ = tmp_root_ / "bin";
  fs::create_directories(storage_);
  fs::create_directories(fake_bin_);
  for (const char* b : {"chromium", "chromium-browser", "google-chrome", "xdg-open"}) write_fake_browser(fake_bin_, b);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["PATH"] = fake_bin_.string() + ":/usr/bin:/bin";
  env["HOME"] = (tmp_root_ / "home").string();
  env["XDG_DATA_HOME"] = (tmp_root_ / "xdg").string();
  env["LOG_FILE"] = (tmp_root_ / "app.log").string();
  env["TAVOLIN_SKIP_UPDATE_CHECK_ON_STARTUP"] = "1";
  env.erase("DISPLAY");
  if (opt.set_storage_path) env["STORAGE_PATH"] = storage_.string();
  else env.erase("STORAGE_PATH");
  for (const auto& [k, v] : opt.env) env[k] = v;
  // Removal comes last, so a name in both opt.env and opt.unset_env is absent from the child.
  for (const auto& k : opt.unset_env) env.erase(k);

  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, because growing the vector moves its strings;
  // envs must also outlive execve.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = server_binary().string();
  std::vector<std::string> args = opt.wrapper;
  args.push_back(bin);
  args.insert(args.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipefd[1], 1);
    int err = open((tmp_root_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    close(pipefd[0]);
    close(pipefd[1]);
    chdir(tmp_root_.c_str());
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output that fork copied from the parent;
    // wait_exit() then reports 127.
    _exit(127);
  }
  // While the parent held a write end, reads would never see the end of the output.
  close(pipefd[1]);
  out_fd_ = pipefd[0];
  if (!opt.wait_ready) return;
  std::string line;
  // The timeout starts afresh for each line, so it bounds the wait for one line rather than the
  // whole start-up.
  while (read_line(line, opt.ready_timeout_s)) {
    if (line.rfind("PORT:", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    if (line == "READY") return;
  }
  throw std::runtime_error("server did not become ready; output so far: " +
                           std::to_string(lines_.size()) + " lines");
}

Server::~Server() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

// Hands out one complete line and keeps the rest in pending_: reading PORT:81, a newline and REA
// returns the first and keeps REA. False means time-out, end of output or error alike, with any
// partial line still in pending_.
bool Server::read_line(std::string& line, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int Server::wait_exit(double timeout_s) {
  std::string line;
  // Output is drained before waiting, since a child blocked on a full pipe could not exit. The
  // timeout applies to each line and then once more to the exit itself, where -1 means it ran out.
  while (read_line(line, timeout_s)) {
  }
  if (!pending_.empty()) {
    lines_.push_back(pending_);
    pending_.clear();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Stops the destructor from signalling a pid the system may have reused, and lets a later
      // call return the stored status.
      exited_ = true;
      // Death by signal follows the shell convention: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(20000);
  }
  return status_;
}

void Server::signal(int sig) { kill(pid_, sig); }

std::string Server::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

Reply Server::get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  return request("GET", path, {}, headers);
}

Reply Server::post_json(const std::string& path, const std::string& json,
                        const std::map<std::string, std::string>& headers) const {
  auto h = headers;
  // emplace leaves a Content-Type given by the caller in place.
  h.emplace("Content-Type", "application/json");
  return request("POST", path, json, h);
}

Reply Server::request(const std::string& method, const std::string& path, const std::string& body,
                      const std::map<std::string, std::string>& headers) const {
  return http(method, url(path), body, headers);
}

}  // namespace e2e
