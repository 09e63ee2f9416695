#pragma once
// An FTP server on loopback (127.0.0.1 by default) for tests and manual runs: anonymous login, TYPE, PASV (whose
// reply can name another host, so a client must keep to the control connection's address),
// STOR and RETR into and out of an in-memory file table, QUIT. One control connection at
// a time. Faults on demand: 530 at login, 550 after the data of a STOR, no reply at all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/net.h"

namespace fake_ftp {

struct Options {
  std::string host = "127.0.0.1";  // where control and data connections listen
  int port = 0;                    // 0: any free port
  std::string pasv_host = "127.0.0.77";  // the host the PASV reply names (nothing listens there)
  bool refuse_login = false;               // 530 to USER/PASS
  bool refuse_after_store = false;         // 550 instead of 226 once the STOR data arrived
  bool silent = false;                     // accepts connections and says nothing
};

class FakeFtp {
 public:
  explicit FakeFtp(Options opt = {});
  ~FakeFtp();
  FakeFtp(const FakeFtp&) = delete;
  FakeFtp& operator=(const FakeFtp&) = delete;

  int port() const { return listener_.port(); }
  void set_options(const Options& opt);
  void put_file(const std::string& name, const std::string& bytes);
  // Content stored under name; empty when absent.
  std::string file(const std::string& name) const;
  bool has_file(const std::string& name) const;
  // Every command line received, without CR LF, in order ("USER anonymous", "STOR a.nc").
  std::vector<std::string> commands() const;
  // Control connections accepted so far.
  std::size_t connections() const;
  bool wait_for(const std::function<bool(const FakeFtp&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  void stop();

 private:
  void session(int fd);
  Options opt() const;

  testkit::Listener listener_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Options opt_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> commands_;
  std::size_t connections_ = 0;
  testkit::AcceptLoop loop_;
};

}  // namespace fake_ftp
