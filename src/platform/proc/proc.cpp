#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace proc {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(int err, const std::string& subject) {
  return "[Errno " + std::to_string(err) + "] " + ::strerrordesc_np(err) + ": '" + subject + "'";
}

struct Stream {
  Fd fd;
  std::string* sink;
  bool* truncated;
  size_t cap;
};

// Reads what is there; false once the stream reached its end.
bool drain(Stream& s) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = s.cap > s.sink->size() ? s.cap - s.sink->size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      s.sink->append(buf, take);
      if (take < static_cast<size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

}  // namespace

RunResult run(const RunOptions& opt) {
  if (opt.argv.empty()) throw SpawnError(EINVAL, "empty command");
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw SpawnError(errno, errno_text(errno, "pipe"));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw SpawnError(errno, errno_text(errno, "pipe"));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group (so the whole tree can be killed) and default signal handling.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  for (const auto& a : opt.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : opt.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opt.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A failed chdir and a failed exec both come back here; name what was asked for.
    std::string subject = opt.argv[0];
    if (rc == ENOENT && !opt.cwd.empty()) {
      struct stat st {};
      if (::stat(opt.cwd.c_str(), &st) != 0) subject = opt.cwd;
    }
    throw SpawnError(rc, errno_text(rc, subject));
  }
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);

  RunResult res;
  Stream streams[2] = {{Fd(std::exchange(out_r.fd, -1)), &res.out, &res.out_truncated, opt.max_output},
                       {Fd(std::exchange(err_r.fd, -1)), &res.err, &res.err_truncated, opt.max_output}};
  const auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool exited = false;
  int wstatus = 0;
  bool timed_out = false;
  bool stopped = false;
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        exited = true;
        // Whatever the child left running in its group goes with it, so the pipes close.
        ::killpg(pid, SIGKILL);
      }
    }
    bool open0 = streams[0].fd.fd >= 0, open1 = streams[1].fd.fd >= 0;
    if (exited && !open0 && !open1) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = !exited;
      break;
    }
    if (!exited && opt.stop.stop_requested()) {
      stopped = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i)
      if (streams[i].fd.fd >= 0) {
        p[n] = {streams[i].fd.fd, POLLIN, 0};
        idx[n++] = i;
      }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, exited ? 50 : 20));
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    int pr = ::poll(p, static_cast<nfds_t>(n), std::max(wait_ms, 1));
    if (pr < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k)
      if (p[k].revents & (POLLIN | POLLHUP | POLLERR))
        if (!drain(streams[idx[k]])) streams[idx[k]].fd.reset();
  }
  ::killpg(pid, SIGKILL);
  if (!exited) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (stopped) throw cancel::Stopped();
  if (timed_out) throw TimeoutError("timed out after " + std::to_string(opt.timeout.count()) + " ms");
  res.status = decode_status(wstatus);
  return res;
}

std::optional<std::string> which(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::string();
}

}  // namespace proc
