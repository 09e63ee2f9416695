// The STEP plug-in and mesh import through the running server: install from the fake
// release server, uploads converted to DXF parts, a failing converter's message, and the
// server answering while a slow install downloads.
#include <gtest/gtest.h>

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/release_server/plugin_archive.h"
#include "fakes/release_server/release_server.h"
#include "support/e2e.h"
#include "mesh_converter/mesh_fixtures.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The name goes into a quoted header value as it stands, so it must hold no quote or line break.
// The body may be any bytes.
struct Upload {
  std::string name, body;
};

// Writes the multipart form by hand with each file under the same field name, so one request can
// carry several uploads. The tests then read the answer's parts by the position of the file in
// this list.
e2e::Reply upload(const e2e::Server& s, const std::vector<Upload>& files) {
  const std::string b = "----tavolin-e2e-boundary";
  std::string body;
  for (const auto& f : files)
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + f.name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.body + "\r\n";
  body += "--" + b + "--\r\n";
  return s.request("POST", "/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
}

class PluginsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Options o;
    // Has to be set before the server is constructed, as the program gets its environment when it
    // starts.
    o.env["TAVOLIN_RELEASE_SERVER_URL"] = release_.base_url();
    server_ = std::make_unique<e2e::Server>(o);
  }
  // chunk and delay_ms pace the download and padding makes the archive longer; with the defaults
  // it holds just the members of the scripted converter. A second call with a higher version
  // offers an update to install over the first.
  void publish(const std::string& version, const fakes::ConverterScript& c, size_t chunk = 0, int delay_ms = 0,
               size_t padding = 0) {
    auto members = fakes::plugin_members(c);
    std::string noise(padding, '\0');
    uint32_t x = 12345;
    // Unsigned arithmetic wraps, so the bytes are the same in each run. The top eight bits are
    // taken because the low bits of such a generator repeat after a few steps.
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // does not compress
    if (padding) members.push_back({"step-to-dxf/padding.bin", noise});
    std::string bytes = fakes::build_archive(members, false);
    std::string path = "/files/step-to-dxf-" + version + ".tar.gz";
    release_.publish_plugin(version, path, bytes);
    release_.set(path, {200, "application/octet-stream", bytes, {}, chunk, delay_ms});
  }
  Json post(const std::string& path) { return Json::parse(server_->post_json(path, "{}").body); }

  // Declared before server_ and so destroyed after it: the program is gone before the server it
  // downloads from.
  fakes::ReleaseServer release_;
  std::unique_ptr<e2e::Server> server_;
};

}  // namespace

TEST_F(PluginsE2E, InstallThenUploadStepAndMeshes) {
  Json before = Json::parse(server_->get("/api/plugins/step-to-dxf/status").body);
  EXPECT_EQ(before["installed"], false);
  Json parts = Json::parse(upload(*server_, {{"early.step", "ISO-10303-21;"}}).body)["parts"];
  EXPECT_EQ(parts[0]["message"], "STEP plugin is not installed. Install it in Settings > Plugins.");

  publish("1.0", {});
  Json inst = post("/api/plugins/step-to-dxf/install");
  ASSERT_EQ(inst["success"], true) << inst.dump();
  EXPECT_EQ(Json::parse(server_->get("/api/plugins/step-to-dxf/status?check_latest=1").body)["latest_version"], "1.0");

  using namespace mesh_fixtures;
  std::string threemf_path = (server_->root() / "plate.3mf").string();
  // This box is 2 thick along x, so its drawing is the 50 by 100 face. The STL box below is 2
  // thick along z and gives 100 by 50: the flat side is found, not assumed to lie in x and y.
  std::string threemf = three_mf({box({0, 0, 0}, {2, 50, 100})}, threemf_path);
  e2e::Reply r = upload(*server_, {{"part.step", "ISO-10303-21;"},
                                   {"box.stl", binary_stl(box({0, 0, 0}, {100, 50, 2}))},
                                   {"tall.3mf", threemf}});
  ASSERT_EQ(r.status, 200) << r.body;
  parts = Json::parse(r.body)["parts"];
  ASSERT_EQ(parts.size(), 3u);
  // In the order of the upload. The STEP text holds no geometry, so 20 by 10 can come only from
  // the published converter.
  struct Want {
    const char* file;
    double w, h;
  } want[] = {{"part.dxf", 20, 10}, {"box.dxf", 100, 50}, {"tall.dxf", 50, 100}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i]["status"], "success") << parts[i].dump();
    EXPECT_EQ(parts[i]["filename"], want[i].file);
    EXPECT_NEAR(parts[i]["width"].get<double>(), want[i].w, 1e-6) << want[i].file;
    EXPECT_NEAR(parts[i]["height"].get<double>(), want[i].h, 1e-6) << want[i].file;
  }

  // The blank before the text and the blank and line break after it must be gone from the message
  // that the upload reports.
  publish("1.1", {.write_dxf = false, .exit_code = 3, .err_text = " face 7 is broken \n"});
  ASSERT_EQ(post("/api/plugins/step-to-dxf/install")["success"], true);
  parts = Json::parse(upload(*server_, {{"bad.stp", "ISO-10303-21;"}}).body)["parts"];
  EXPECT_EQ(parts[0]["status"], "error");
  EXPECT_EQ(parts[0]["message"], "STEP conversion failed: face 7 is broken");

  Json removed = post("/api/plugins/step-to-dxf/uninstall");
  EXPECT_EQ(removed["result"]["previous_version"], "1.1");
  EXPECT_EQ(removed["status"]["installed"], false);
}

// A project save while an engrave-source upload converts: the save neither depends on nor
// carries that request's temporary files, and the upload still succeeds and cleans up.
TEST_F(PluginsE2E, ProjectSaveBesideAConvertingVectorUpload) {
  // Three seconds of conversion leave time to save the project while the upload is still in
  // flight.
  publish("1.0", {.sleep_s = 3});
  ASSERT_EQ(post("/api/plugins/step-to-dxf/install")["success"], true);
  const std::string b = "----tavolin-e2e-boundary";
  const std::string form = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.step\"\r\n\r\n" +
                           "ISO-10303-21;\r\n--" + b + "--\r\n";
  // The lambda refers to locals declared above the future. If an assertion ends the test early,
  // the future's destructor waits for the request, so those locals outlive it.
  auto vector = std::async(std::launch::async, [&] {
    return server_->request("POST", "/api/upload-vector", form, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  });
  // True while the uploaded file lies anywhere under the storage folder. The server adds and
  // removes files during the walk, so errors go to ec and end the loop instead of throwing.
  auto converting = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(server_->storage(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with("_slow.step")) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!converting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(converting()) << "the upload never reached its conversion";

  const fs::path saved = server_->root() / "beside.tvl";
  e2e::Reply r = server_->post_json("/api/project/save", Json{{"path", saved.string()}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  int err = 0;
  zip_t* za = zip_open(saved.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
    EXPECT_EQ(std::string(zip_get_name(za, i, 0)).find("slow"), std::string::npos) << zip_get_name(za, i, 0);
  // Closes the archive without writing anything back.
  zip_discard(za);

  e2e::Reply v = vector.get();
  EXPECT_EQ(v.status, 200) << v.body;
  // The same test that showed the conversion running now shows that its input file is gone.
  EXPECT_FALSE(converting());
  EXPECT_FALSE(fs::exists(server_->storage() / "tmp" / "vector_tmp"));
}

// The padding does not compress, so the archive has at least 40000 bytes: ten pieces of 4096, and
// at 200 ms each about 2 s.
TEST_F(PluginsE2E, HealthAnswersDuringASlowInstall) {
  // About 2 s of download in 4 KiB pieces.
  publish("1.0", {}, 4096, 200, 40000);
  auto install = std::async(std::launch::async, [this] { return post("/api/plugins/step-to-dxf/install"); });
  // Gives the install time to reach its download before the first measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double worst = 0;
  int answered = 0;
  // A request that fails is not counted in answered, but its time still goes into worst. With a
  // timeout of 1 s, a blocked server pushes worst past the 0.5 s limit below.
  while (install.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && answered < 20) {
    auto t0 = std::chrono::steady_clock::now();
    e2e::Reply h = e2e::http("GET", server_->url("/health"), {}, {}, 1.0);
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    answered += h.status == 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(answered, 5);
  EXPECT_LT(worst, 0.5);
  Json inst = install.get();
  EXPECT_EQ(inst["success"], true) << inst.dump();
}
