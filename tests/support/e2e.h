#pragma once
// End-to-end harness: starts the built server with a fresh storage folder and fake
// browsers on PATH, waits for "READY", and speaks HTTP to it over loopback.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/wait.h"

namespace e2e {

namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;
};

struct Options {
  std::vector<std::string> args;                   // extra command-line arguments
  std::map<std::string, std::string> env;          // extra or overriding environment
  std::vector<std::string> unset_env;              // variables removed from the environment
  bool set_storage_path = true;                    // STORAGE_PATH = a fresh temporary folder
  bool wait_ready = true;
  double ready_timeout_s = 20.0;
  // Program and arguments placed before the server binary (e.g. a network namespace).
  std::vector<std::string> wrapper;
};

class Server {
 public:
  explicit Server(const Options& opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const fs::path& storage() const { return storage_; }
  const fs::path& fake_bin() const { return fake_bin_; }
  // The temporary folder holding storage, fake_bin, home, app.log and stderr.log.
  const fs::path& root() const { return tmp_root_; }
  std::string url(const std::string& path) const;
  // Standard-output lines read so far (the start-up protocol).
  const std::vector<std::string>& stdout_lines() const { return lines_; }
  // Reads standard output until the process exits; returns the exit status.
  int wait_exit(double timeout_s = 20.0);
  void signal(int sig);
  pid_t pid() const { return pid_; }

  Reply get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;
  Reply post_json(const std::string& path, const std::string& json,
                  const std::map<std::string, std::string>& headers = {}) const;
  Reply request(const std::string& method, const std::string& path, const std::string& body,
                const std::map<std::string, std::string>& headers) const;

 private:
  bool read_line(std::string& line, double timeout_s);
  testkit::TempDir tmp_{"tv-e2e-"};  // removed after the process is gone
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  fs::path storage_;
  fs::path fake_bin_;
  fs::path tmp_root_;
  std::string pending_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  int status_ = -1;
};

// The built server binary.
fs::path server_binary();

// User and system CPU a process has used, in seconds (0 once it is gone).
double cpu_seconds(pid_t pid);
// Waits (at most 300 s) until the process has used no more than 20 ms of CPU over half a
// second; its CPU seconds then.
double cpu_when_idle(pid_t pid);

// Blocking HTTP request to any loopback URL (used by tests of fakes too).
Reply http(const std::string& method, const std::string& url, const std::string& body = {},
           const std::map<std::string, std::string>& headers = {}, double timeout_s = 30.0);

}  // namespace e2e
