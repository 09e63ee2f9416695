/*
 * Runs the import tests against one server per suite and wraps its HTTP routes and storage folder.
 * A test sends its request through post_form or post, then compares the reply with what parts_json
 * and read find on disk. SetUp empties the open project and the nesting input before each test,
 * while the server process and the rest of its storage carry over from test to test.
 */
#pragma once
// One server per test suite, and helpers for multipart posts, part lists and page data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dxf/dxf_fixtures.h"
#include "support/e2e.h"
#include "support/multipart.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class ImportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new e2e::Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Every test starts from an empty open project.
  void SetUp() override {
    // With an error_code a failed removal does not throw; the test runs on with whatever is left.
    std::error_code ec;
    fs::remove_all(storage() / "active", ec);
    fs::remove_all(storage() / "tmp" / "nest_input", ec);
  }
  static fs::path storage() { return server_->storage(); }
  static fs::path parts_dir() { return storage() / "active" / "parts"; }
  static e2e::Reply post_form(const std::string& path, const std::vector<multipart::Part>& parts) {
    return server_->request("POST", path, multipart::body(parts), {{"Content-Type", multipart::content_type()}});
  }
  static Json json_of(const e2e::Reply& r) { return Json::parse(r.body); }
  static Json post(const std::string& path, const Json& body, long status) {
    e2e::Reply r = server_->post_json(path, body.dump());
    // A wrong status is recorded without stopping, so the body is still parsed and must be JSON.
    EXPECT_EQ(r.status, status) << path << ": " << r.body.substr(0, 400);
    return Json::parse(r.body);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // A missing parts.json reads as an empty string, and parsing that throws.
  static Json parts_json() { return Json::parse(read(storage() / "active" / "parts.json")); }
  // The JSON a page hands to its scripts.
  static Json page_data(const std::string& html) {
    const std::string open = "<script type=\"application/json\" id=\"page-data\">";
    size_t a = html.find(open);
    if (a == std::string::npos) return nullptr;
    a += open.size();
    return Json::parse(html.substr(a, html.find("</script>", a) - a));
  }
  static e2e::Server* server_;
};
inline e2e::Server* ImportE2E::server_ = nullptr;
