#pragma once
// A fresh storage folder per test and the "/api" route group, called through its dispatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/async/async.h"
#include "platform/http/http.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"

namespace part_edit_fixture {

namespace fs = std::filesystem;

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A file that takes long to read: its reads wait until the test says so (the reader's
// test hook), then it reads as a plain file, for later readers too. A read that held the
// loop would keep the test from saying so; the wait then ends after a patience, and `late`
// tells.
class SlowFile {
 public:
  SlowFile(const fs::path& path, std::string content) {
    write(path, content);
    project_store::set_read_hook_for_tests([this, path](const fs::path& read) {
      if (read != path) return;
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, std::chrono::seconds(10), [this] { return go_; })) late_ = true;
    });
  }
  ~SlowFile() {
    feed();
    project_store::set_read_hook_for_tests({});
  }
  void feed() {
    std::lock_guard l(mu_);
    go_ = true;
    cv_.notify_all();
  }
  bool late() {
    std::lock_guard l(mu_);
    return late_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, late_ = false;
};

// One request as a coroutine on the loop, its reply into `out`. Arguments, not captures:
// the coroutine outlives the caller's lambda objects.
inline async::Awaitable<void> send(http::Server* server, std::string method, std::string route, std::string body,
                                   std::optional<http::Response>* out) {
  http::Request req;
  req.method = std::move(method);
  req.path = req.raw_path = route[0] == '/' ? route : "/api/" + route;
  req.headers.set("Host", "127.0.0.1");
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  *out = co_await server->dispatch(req);
}

class PartProject : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-part-edit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    LocalStorage::reset_storage_for_tests();
    parts_ = project_store::parts_dir();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::NestApiView::make_nest_api_bp());
  }
  void TearDown() override {
    LocalStorage::reset_storage_for_tests();
    fs::remove_all(dir_);
  }
  // `route` may carry a query ("library/browse?source=a").
  std::pair<int, Json> call(const std::string& method, const std::string& route, const std::string& body = {}) {
    http::Request req;
    req.method = method;
    std::string path = "/api/" + route;
    if (size_t q = path.find('?'); q != std::string::npos) {
      req.query_string = path.substr(q + 1);
      path.resize(q);
    }
    req.path = req.raw_path = path;
    req.headers.set("Host", "127.0.0.1");
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    req.body = body;
    http::Response r = async::run_main_value(server_->dispatch(req));
    Json j = nullptr;
    try {
      j = Json::parse(r.body);
    } catch (...) {
    }
    return {r.status, j};
  }
  std::pair<int, Json> post(const std::string& route, const std::string& body) { return call("POST", route, body); }
  static Json part(const std::string& id, const std::string& file, Json width = 100, Json height = 50) {
    return Json{{"id", id}, {"name", file}, {"filename", file}, {"width", width}, {"height", height}, {"quantity", 1}};
  }
  fs::path dir_, parts_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace part_edit_fixture
