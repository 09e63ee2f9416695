#pragma once
// A fresh storage folder per test and the "/api" route group, called through its dispatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
