// Part files turned into records, the names uploads claim, STEP and mesh files through an
// installed converter, and the nesting preparation's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/async/async.h"
#include "platform/dxf/dxf_fixtures.h"
#include "platform/http/http.h"
#include "platform/image/budget.h"
#include "platform/image/image.h"
#include "support/multipart.h"
#include "support/png_data.h"
#include "utils/LocalStorage/LocalStorage.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_generation.h"
#include "utils/project_store/project_store.h"
#include "views/NestApiView/NestApiView.h"
#include "views/NestApiView/model_import/model_import.h"
#include "views/NestApiView/import/nest_helpers.h"
#include "views/NestApiView/part_import/part_import.h"
#include "views/NestApiView/part_import/part_svg_ops.h"

namespace fs = std::filesystem;
using namespace dxf_fixture;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A converter that writes a 2 x 1 drawing, as an installed STEP plug-in would.
void fake_convert(const fs::path&, const fs::path& out, const cancel::Token&) { write(out, drawing({rect(0, 0, 2, 1)})); }

void install_converters(std::function<bool()> enabled, decltype(model_import::Converters::convert_step_to_dxf) step,
                        decltype(model_import::Converters::convert_mesh_to_dxf) mesh = nullptr) {
  model_import::Converters c;
  c.is_step_upload_enabled = std::move(enabled);
  c.convert_step_to_dxf = std::move(step);
  c.convert_mesh_to_dxf = std::move(mesh);
  model_import::install(std::move(c));
}

class PartImport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-part-import-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    LocalStorage::reset_storage_for_tests();
    parts_ = project_store::parts_dir();
  }
  void TearDown() override {
    part_import::set_update_parts_hook_for_tests({});
    part_import::set_upload_step_hook_for_tests({});
    model_import::reset();
    part_import::svg_ops::set_generate_combined_svg_for_tests({});
    LocalStorage::reset_storage_for_tests();
    fs::remove_all(dir_);
  }
  fs::path put(const std::string& name, const std::string& text) {
    write(parts_ / name, text);
    return parts_ / name;
  }
  Json process(const std::string& name, const Json& qty = 1) {
    return part_import::_process_part_file((parts_ / name).string(), name, name, qty);
  }
  fs::path dir_, parts_;
};

TEST_F(PartImport, NamesAndKinds) {
  using part_import::extension_of;
  using part_import::stem_of;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"part.DXF", ".dxf", "part"}, {".svg", "", ".svg"},          {"..svg", "", "..svg"},
      {"a.b.Step", ".step", "a.b"}, {"noext", "", "noext"},        {"x.", ".", "x"},
  };
  for (const auto& [name, ext, stem] : cases) {
    EXPECT_EQ(extension_of(name), ext) << name;
    EXPECT_EQ(stem_of(name), stem) << name;
  }
  EXPECT_EQ(part_import::last_component("C:\\dir\\sub/part.dxf"), "part.dxf");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(part_import::usable_file_name(bad)) << bad;
  EXPECT_EQ(part_import::kind_of(".png", true), part_import::Kind::Bitmap);
  EXPECT_EQ(part_import::kind_of(".png", false), part_import::Kind::Dxf);
}

TEST_F(PartImport, ClaimedNamesNeverOverwrite) {
  put("logo.png", "old");
  EXPECT_EQ(part_import::claim_name(parts_, "logo.png"), "logo_2.png");
  EXPECT_EQ(part_import::claim_name(parts_, "logo.png"), "logo_3.png");
  EXPECT_EQ(read(parts_ / "logo.png"), "old");
  // A sidecar already taken moves the trace to a name whose sidecar is free as well.
  put("logo.svg.meta.json", "{}");
  EXPECT_EQ(part_import::claim_name(parts_, "logo.svg", {".meta.json"}), "logo_2.svg");
  EXPECT_TRUE(fs::exists(parts_ / "logo_2.svg.meta.json"));
  // A batch goes on where its last claim of the name ended.
  part_import::NameHints hints;
  EXPECT_EQ(part_import::claim_name(parts_, "logo.png", {}, {}, &hints), "logo_4.png");
  EXPECT_EQ(hints.start("logo.png"), 5);
  fs::remove(parts_ / "logo_2.png");
  EXPECT_EQ(part_import::claim_name(parts_, "logo.png", {}, {}, &hints), "logo_5.png");
  // A name a part record still holds is passed over although its file is gone.
  EXPECT_EQ(part_import::claim_name(parts_, "gone.dxf", {}, [](const std::string& n) { return n == "gone.dxf"; }),
            "gone_2.dxf");
  // With a journal (a generated part, a library import), what is claimed is noted in it, the
  // names passed over are not, and a request that ends takes its journal with it.
  {
    part_import::PartFilesJournal journal(parts_);
    EXPECT_EQ(part_import::claim_name(parts_, "logo.svg", {".meta.json"}, {}, nullptr, &journal), "logo_3.svg");
    EXPECT_EQ(part_import::claim_name(parts_, "new.dxf", {}, {}, nullptr, &journal), "new.dxf");
    std::vector<fs::path> journals;
    for (const auto& e : fs::directory_iterator(dir_ / "active"))
      if (e.path().filename().string().rfind(part_import::kPartFilesJournalPrefix, 0) == 0) journals.push_back(e.path());
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(read(journals[0]), "logo_3.svg\nlogo_3.svg.meta.json\nnew.dxf\n");
  }
  for (const auto& e : fs::directory_iterator(dir_ / "active"))
    EXPECT_NE(e.path().filename().string().rfind(part_import::kPartFilesJournalPrefix, 0), 0u) << e.path();
}

TEST_F(PartImport, DxfUnitsScaleTheMeasurements) {
  const std::vector<std::pair<int, double>> cases = {{1, 25.4}, {0, 1.0}, {4, 1.0}, {-1, 1.0}, {8, 1.0}, {5, 10.0}};
  for (const auto& [code, factor] : cases) {
    put("p.dxf", drawing({rect(0, 0, 2, 1)}, code));
    Json rec = process("p.dxf");
    EXPECT_DOUBLE_EQ(rec["width"].get<double>(), 2 * factor) << code;
    EXPECT_DOUBLE_EQ(rec["height"].get<double>(), 1 * factor) << code;
    EXPECT_DOUBLE_EQ(rec["fit_width"].get<double>(), 2 * factor) << code;
  }
  Json rec = process("p.dxf");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "filename", "width", "height", "fit_width", "fit_height",
                                            "subpart_count", "quantity", "is_sheet", "status", "svg_preview", "issues"}));
  EXPECT_EQ(rec["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(rec["issues"], Json::array());
}

TEST_F(PartImport, RefusalsCarryTheirTexts) {
  put("empty.dxf", drawing({}));
  try {
    process("empty.dxf");
    ADD_FAILURE() << "an empty drawing was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid geometry: [{'type': 'no_geometry', 'severity': 'error', 'message': 'The file contains no valid "
              "geometry for nesting (checking standard drawing layers).'}]");
  }
  put("notes.txt", "just words\n");
  EXPECT_ANY_THROW(process("notes.txt"));
  put("units.dxf", tags({{0, "SECTION"}, {2, "HEADER"}, {9, "$INSUNITS"}, {70, "x"}, {0, "ENDSEC"}}) +
                       drawing({rect(0, 0, 2, 1)}));
  EXPECT_ANY_THROW(process("units.dxf"));
}

TEST_F(PartImport, QuantityRule) {
  put("p.dxf", drawing({rect(0, 0, 2, 1)}));
  const std::vector<std::pair<Json, long long>> cases = {{0, 1}, {nullptr, 1}, {"", 1}, {3.9, 3}, {-2, 1}, {"4", 4}};
  for (const auto& [q, want] : cases) EXPECT_EQ(process("p.dxf", q)["quantity"], want) << q.dump();
  EXPECT_ANY_THROW(process("p.dxf", "2.5"));
}

TEST_F(PartImport, StepAndMeshConversion) {
  put("Bracket.STP", "ISO-10303-21;");
  try {
    process("Bracket.STP");
    ADD_FAILURE();
  } catch (const model_import::StepPluginError& e) {
    EXPECT_STREQ(e.what(), "STEP plugin is not installed. Install it in Settings > Plugins.");
  }
  EXPECT_TRUE(fs::exists(parts_ / "Bracket.STP"));   // the STEP file stays
  EXPECT_FALSE(fs::exists(parts_ / "Bracket.dxf"));  // no conversion wrote one
  install_converters([] { return true; }, fake_convert);
  put("Bracket.dxf", "someone else's drawing");
  Json rec = part_import::_process_part_file((parts_ / "Bracket.STP").string(), "Bracket.STP", "Bracket.STP");
  EXPECT_EQ(rec["name"], "Bracket.STP");
  EXPECT_EQ(rec["filename"], "Bracket_2.dxf");
  EXPECT_EQ(read(parts_ / "Bracket.dxf"), "someone else's drawing");
  EXPECT_DOUBLE_EQ(rec["width"].get<double>(), 2.0);
  EXPECT_TRUE(fs::exists(parts_ / "Bracket.STP"));

  install_converters(
      nullptr, [](const fs::path&, const fs::path&, const cancel::Token&) { throw std::runtime_error("boom"); },
      [](const fs::path&, const fs::path&, const cancel::Token&, model_import::MeshMemory*) -> std::string {
        throw std::runtime_error("bad mesh");
      });
  put("m.3mf", "PK");
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
           {"Bracket.STP", "STEP conversion failed: boom"}, {"m.3mf", "Mesh conversion failed: bad mesh"}}) {
    try {
      process(file);
      ADD_FAILURE() << file;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  model_import::reset();
  EXPECT_FALSE(model_import::is_step_upload_enabled());
  try {
    process("m.3mf");
  } catch (const model_import::MeshConversionError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Mesh conversion failed: ", 0), 0u);
  }
}

// An upload request as the page sends it; `stop` stands for the client.
http::Request upload_request(const std::vector<multipart::Part>& parts, cancel::Token stop = {}) {
  http::Request req;
  req.method = "POST";
  req.path = req.raw_path = "/api/upload";
  req.headers.set("Host", "127.0.0.1");
  req.headers.set("Content-Type", multipart::content_type());
  req.body = multipart::body(parts);
  req.stop = std::move(stop);
  return req;
}

// Holds a conversion on its worker thread until the test releases it.
struct ConversionGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void hold() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(60), [&] { return released; });
  }
  async::Awaitable<void> wait_entered() {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(mu);
        if (entered) break;
      }
      co_await async::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

class ImportRoutes : public PartImport {
 protected:
  void SetUp() override {
    PartImport::SetUp();
    http::ServerOptions o;
    o.check_host = false;
    server_ = std::make_unique<http::Server>(o);
    server_->add_group(views::NestApiView::make_nest_api_bp());
  }
  Json post_upload(const std::vector<multipart::Part>& parts, int status = 200) {
    http::Request req = upload_request(parts);
    http::Response r = async::run_main_value(server_->dispatch(req));
    EXPECT_EQ(r.status, status) << r.body;
    return Json::parse(r.body);
  }
  // One request as a coroutine on the loop (`route` under "/api/" unless it starts with a
  // slash). Arguments, not captures: the coroutine
  // outlives the caller's lambda objects.
  static async::Awaitable<http::Response> send(http::Server* server, std::string method, std::string route,
                                               std::string body, std::string type) {
    http::Request req;
    req.method = std::move(method);
    req.path = req.raw_path = route[0] == '/' ? route : "/api/" + route;
    req.headers.set("Host", "127.0.0.1");
    if (!type.empty()) req.headers.set("Content-Type", type);
    req.body = std::move(body);
    co_return co_await server->dispatch(req);
  }
  static async::Awaitable<void> send_into(http::Server* server, std::string method, std::string route,
                                          std::string body, std::string type, std::optional<http::Response>* out) {
    *out = co_await send(server, std::move(method), std::move(route), std::move(body), std::move(type));
  }
  std::unique_ptr<http::Server> server_;
};

// Holds the part list's save between its edit and its write, on the thread that saves, until
// the test releases it. A save on the loop would hold the loop, so nothing could release it:
// it then goes on after the patience and `late` says so.
struct HeldSave {
  HeldSave() {
    part_import::set_update_parts_hook_for_tests([this] {
      entered.push_threadsafe(true);
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(30), [this] { return released; })) late = true;
    });
  }
  ~HeldSave() {
    release();
    part_import::set_update_parts_hook_for_tests({});
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  async::AsyncQueue<bool> entered;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, late = false;
};

// While an upload's part-list save waits, the loop answers, and a field edit of the list
// waits for it: neither change is lost.
TEST_F(ImportRoutes, AnUploadSavesThePartListOffTheLoopAndLosesNoEdit) {
  server_->get("/health", "health", [](http::Request&) -> async::Awaitable<http::Response> {
    co_return http::Response::empty();
  });
  part_persistence::save_parts(std::nullopt, Json::array({{{"id", "p1"}, {"filename", "old.dxf"}, {"quantity", 1}}}));
  HeldSave held;
  async::run_main([&]() -> async::Awaitable<void> {
    std::optional<http::Response> up, edit;
    async::Task upload = async::spawn(send_into(server_.get(), "POST", "upload",
                                                multipart::body({{"files", "p.dxf", drawing({rect(0, 0, 2, 1)})}}),
                                                multipart::content_type(), &up));
    EXPECT_TRUE((co_await held.entered.pop_for(std::chrono::seconds(30))).has_value()) << "the list was never saved";
    http::Response health = co_await send(server_.get(), "GET", "/health", "", "");
    EXPECT_EQ(health.status, 204);
    async::Task qty = async::spawn(send_into(server_.get(), "POST", "update-part-qty", R"({"id": "p1", "quantity": 5})",
                                             "application/json", &edit));
    for (int i = 0; i < 50 && !edit; ++i) co_await async::sleep_for(std::chrono::milliseconds(0));
    EXPECT_FALSE(edit) << "the edit did not wait for the upload's save";
    held.release();
    co_await upload.wait();
    co_await qty.wait();
    EXPECT_TRUE(up && up->status == 200);
    EXPECT_TRUE(edit && edit->status == 200);
  }());
  EXPECT_FALSE(held.late) << "the loop waited for the part list's save";
  Json stored = part_persistence::load_parts();
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0]["quantity"], 5);
  EXPECT_EQ(stored[1]["filename"], "p.dxf");
}

// Drawings uploaded at once share the server's one outline budget: an upload holding a
// drawing waits for it before any of its files is written while another holds it. A built
// reply holds none of it, however long its client takes to read it: the next upload goes on
// while the first reply is still unsent.
TEST_F(ImportRoutes, DrawingsUploadedTogetherShareOneBudget) {
  async::run_main([&]() -> async::Awaitable<void> {
    auto upload = [this](const std::string& name, std::optional<http::Response>* out) -> async::Task {
      std::string body = multipart::body({{"files", name, drawing({rect(0, 0, 2, 1)})}});
      async::Task t = async::spawn(send_into(server_.get(), "POST", "upload", body, multipart::content_type(), out));
      return t;
    };
    std::optional<http::Response> first, second;
    {
      async::AsyncMutex::Guard other = co_await part_import::outline_work().scoped();
      async::Task a = upload("a.dxf", &first);
      for (int i = 0; i < 3000 && part_import::outline_work().waiting() == 0; ++i)
        co_await async::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(part_import::outline_work().waiting(), 1u);
      EXPECT_FALSE(fs::exists(parts_ / "a.dxf")) << "the upload did not wait before its work";
      other.release();
      co_await a.wait();
    }
    EXPECT_TRUE(first && first->status == 200);
    EXPECT_FALSE(part_import::outline_work().locked()) << "the unsent reply still holds the outline work";
    if (part_import::outline_work().locked()) first.reset();  // so the rest runs
    async::Task b = upload("b.dxf", &second);
    co_await b.wait();
    EXPECT_TRUE(second && second->status == 200);
  }());
  EXPECT_EQ(part_persistence::load_parts().size(), 2u);
  EXPECT_FALSE(part_import::outline_work().locked());
}

// Every writer of the part list waits for the part-files lock before it reads the list: one
// that saved meanwhile would be undone by a save on the pool that read the list before.
// Released, the lock passes straight to the waiting writer.
TEST_F(ImportRoutes, EveryPartListWriterWaitsForTheLock) {
  const std::string outline =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L10 0 L10 10 Z\"/></svg>";
  struct Case {
    const char* route;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"update-part-qty", R"({"id": "p1", "quantity": 4})"},
      {"update-part-grain-lock", R"({"id": "p1", "grain_locked": true})"},
      {"update-part-sheet", R"({"id": "p1", "is_sheet": true})"},
      {"update-part-scale", R"({"id": "p1", "target_width": 30})"},
      {"delete-part", R"({"id": "p1"})"},
      {"delete-part", R"({"id": "all"})"},
      {"duplicate-part", R"({"id": "p1"})"},
      {"sheet-autodetect-add", Json{{"sheets", {{{"svg_content", outline}}}}}.dump()},
      {"prepare", R"({"parts": [{"id": "p1", "filename": "a.dxf", "quantity": 3}]})"},
  };
  views::NestApiView::set_prepare_nesting_input(views::nest_helpers::prepare_nesting_input);
  part_import::svg_ops::set_generate_combined_svg_for_tests(
      [](const Json&, const fs::path& out, double, double, double) { write(out, "<svg/>"); });
  put("a.dxf", "a drawing");
  for (const Case& c : cases) {
    part_persistence::save_parts(std::nullopt, Json::array({{{"id", "p1"}, {"filename", "a.dxf"}, {"quantity", 1}}}));
    const std::string before = read(dir_ / "active" / "parts.json");
    async::AsyncMutex& lock = part_import::part_files_mutex();
    ASSERT_TRUE(lock.try_lock());
    async::run_main([&]() -> async::Awaitable<void> {
      std::optional<http::Response> reply;
      async::Task t = async::spawn(send_into(server_.get(), "POST", c.route, c.body, "application/json", &reply));
      for (int i = 0; i < 50 && !reply; ++i) co_await async::sleep_for(std::chrono::milliseconds(0));
      EXPECT_FALSE(reply) << c.route << " " << c.body;
      EXPECT_EQ(read(dir_ / "active" / "parts.json"), before) << c.route << " " << c.body << " wrote under the lock";
      lock.unlock();
      EXPECT_TRUE(lock.locked()) << c.route << " " << c.body << " was not waiting for the lock";
      co_await t.wait();
      EXPECT_TRUE(reply && reply->status == 200) << c.route << " " << c.body << ": " << (reply ? reply->body : "");
    }());
    EXPECT_NE(read(dir_ / "active" / "parts.json"), before) << c.route << " " << c.body;
  }
  views::NestApiView::set_prepare_nesting_input({});
}

TEST_F(ImportRoutes, StepUploadThroughAnInstalledConverter) {
  Json r = post_upload({{"files", "bracket.step", "ISO-10303-21;"}});
  EXPECT_EQ(r["parts"][0]["status"], "error");
  EXPECT_EQ(r["parts"][0]["message"], "STEP plugin is not installed. Install it in Settings > Plugins.");
  EXPECT_EQ(r["parts"][0]["filename"], "bracket.step");
  EXPECT_EQ(part_persistence::load_parts(), Json::array());

  install_converters([] { return true; }, fake_convert);
  r = post_upload({{"files", "bracket.step", "ISO-10303-21;"}});
  const Json& e = r["parts"][0];
  EXPECT_EQ(e["status"], "success");
  EXPECT_EQ(e["name"], "bracket.step");  // the refused upload left nothing, its name included
  EXPECT_EQ(e["filename"], "bracket.dxf");
  Json stored = part_persistence::load_parts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].contains("svg_preview"));

  // A conversion that leaves an unreadable DXF names the DXF in its failure entry.
  install_converters(nullptr, [](const fs::path&, const fs::path& out, const cancel::Token&) { write(out, "garbage"); });
  r = post_upload({{"files", "c.stp", "x"}});
  EXPECT_EQ(r["parts"][0]["status"], "error");
  EXPECT_EQ(r["parts"][0]["filename"], "c.dxf");
  EXPECT_FALSE(fs::exists(parts_ / "c.stp"));
  EXPECT_FALSE(fs::exists(parts_ / "c.dxf"));
}

// The mesh converter's word on its outline (a part that does not lie flat) reaches the
// upload's reply among the part's issues, as a warning; the part is imported.
TEST_F(ImportRoutes, AMeshConvertersWordIsAmongTheIssues) {
  install_converters(nullptr, fake_convert,
                     [](const fs::path&, const fs::path& out, const cancel::Token&, model_import::MeshMemory*) {
                       write(out, drawing({rect(0, 0, 2, 1)}));
                       return std::string("tilted");
                     });
  Json r = post_upload({{"files", "plate.stl", "solid"}});
  ASSERT_EQ(r["parts"][0]["status"], "success") << r.dump();
  EXPECT_EQ(r["parts"][0]["issues"], Json::array({{{"type", "mesh_section"}, {"severity", "warning"}, {"message", "tilted"}}}));
  put("p.stl", "solid");
  Json rec = part_import::_process_part_file((parts_ / "p.stl").string(), "p.stl", "p.stl");
  EXPECT_EQ(rec["issues"][0]["message"], "tilted");
}

// A stand-in for the mesh converter's memory budget that grants nothing until the test
// opens it; the conversions it stands for say whether they were handed granted memory.
struct GatedMeshMemory {
  struct Held : model_import::MeshMemory {
    GatedMeshMemory* gate;
    explicit Held(GatedMeshMemory* g) : gate(g) {}
    ~Held() override {
      if (!granted()) ++gate->withdrawn;
    }
    bool granted() const override { return gate->open; }
  };
  GatedMeshMemory() {
    model_import::Converters c;
    c.convert_mesh_to_dxf = [this](const fs::path&, const fs::path& out, const cancel::Token&, model_import::MeshMemory* held) {
      ++(held && held->granted() ? with_memory : without_memory);
      write(out, drawing({rect(0, 0, 2, 1)}));
      return std::string();
    };
    c.mesh_memory_estimate = [](std::string_view, std::string_view) { return uint64_t(1000); };
    c.reserve_mesh_memory = [this](uint64_t, std::function<void()> granted) -> std::unique_ptr<model_import::MeshMemory> {
      std::lock_guard l(mu);
      pending.push_back(std::move(granted));
      return std::make_unique<Held>(this);
    };
    model_import::install(std::move(c));
  }
  size_t requested() {
    std::lock_guard l(mu);
    return pending.size();
  }
  // Grants every request, from another thread as a release would.
  void open_all() {
    open = true;
    std::thread([this] {
      std::lock_guard l(mu);
      for (auto& g : pending) g();
    }).join();
  }
  std::mutex mu;
  std::vector<std::function<void()>> pending;
  std::atomic<bool> open{false};
  std::atomic<int> with_memory{0}, without_memory{0}, withdrawn{0};
};

// Mesh imports wait for their memory on the loop: while more of them wait than the pool has
// threads, the pool takes other work and the part-files lock is free; a client that leaves
// gives up its place. Once granted, each conversion is handed its memory.
TEST_F(ImportRoutes, MeshImportsWaitForTheirMemoryHoldingNoThreadAndNoLock) {
  GatedMeshMemory gate;
  const int n = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::vector<std::optional<http::Response>> replies(n);
  async::run_main([&]() -> async::Awaitable<void> {
    std::vector<async::Task> tasks;
    for (int i = 0; i < n; ++i)
      tasks.push_back(async::spawn(send_into(server_.get(), "POST", i % 2 ? "upload" : "upload-vector",
                                             multipart::body({{"files", "m" + std::to_string(i) + ".stl", "solid"}}),
                                             multipart::content_type(), &replies[i])));
    cancel::Source gone;
    auto leaving = [](http::Server* server, cancel::Token stop) -> async::Awaitable<void> {
      http::Request req = upload_request({{"files", "gone.3mf", "PK"}}, stop);
      co_await server->dispatch(req);
    };
    async::Task left = async::spawn(leaving(server_.get(), gone.token()));
    for (int i = 0; i < 3000 && gate.requested() < size_t(n + 1); ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(gate.requested(), size_t(n + 1));
    EXPECT_EQ(co_await async::run_blocking([] { return 7; }), 7);
    EXPECT_TRUE(part_import::part_files_mutex().try_lock());
    part_import::part_files_mutex().unlock();
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](const auto& r) { return r.has_value(); }), 0);
    gone.request_stop();
    co_await left.wait();
    EXPECT_TRUE(left.error() && async::is_cancellation(left.error()));
    EXPECT_EQ(gate.withdrawn, 1);
    gate.open_all();
    for (auto& t : tasks) co_await t.wait();
  }());
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(replies[i]) << i;
    EXPECT_EQ(replies[i]->status, 200) << replies[i]->body;
    Json body = Json::parse(replies[i]->body);
    EXPECT_EQ(i % 2 ? body["parts"][0]["status"] : body["status"], "success") << body.dump();
  }
  EXPECT_EQ(gate.with_memory, n);
  EXPECT_EQ(gate.without_memory, 0);
  EXPECT_EQ(part_persistence::load_parts().size(), size_t(n / 2));
  EXPECT_FALSE(fs::exists(parts_ / "gone.3mf"));
}

// An upload's conversion runs without the part-files lock, so other users of the project go
// on meanwhile; a project emptied under it before the part list's update adds no record,
// and its files of the same names as the upload's stay.
TEST_F(ImportRoutes, AConversionHoldsNoLockAndAReplacedProjectGetsNoRecord) {
  auto gate = std::make_shared<ConversionGate>();
  install_converters([] { return true; }, [gate](const fs::path&, const fs::path& out, const cancel::Token&) {
    gate->hold();
    write(out, drawing({rect(0, 0, 2, 1)}));
  });
  for (const bool replace : {false, true}) {
    gate->entered = gate->released = false;
    std::optional<http::Response> reply;
    async::run_main([&]() -> async::Awaitable<void> {
      async::Task t = async::spawn(send_into(server_.get(), "POST", "upload",
                                             multipart::body({{"files", "b.step", "ISO-10303-21;"}}),
                                             multipart::content_type(), &reply));
      co_await gate->wait_entered();
      async::AsyncMutex& lock = part_import::part_files_mutex();
      const bool free = lock.try_lock();
      EXPECT_TRUE(free) << "the conversion holds the part-files lock";
      if (free && replace) {
        project_store::empty_folder(project_store::active_dir());
        project_store::open_project_replaced();
        fs::create_directories(parts_);
        write(parts_ / "b.step", "the new project's");
        write(parts_ / "b.dxf", "the new project's");
      }
      if (free) lock.unlock();
      gate->release();
      co_await t.wait();
    }());
    if (!replace) {
      ASSERT_TRUE(reply && reply->status == 200);
      EXPECT_EQ(part_persistence::load_parts().size(), 1u);
    } else {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 409);
      EXPECT_EQ(Json::parse(reply->body)["error"],
                "The open project was replaced while the files were uploaded: no part was added");
      EXPECT_EQ(part_persistence::load_parts(), Json::array());
      EXPECT_EQ(read(parts_ / "b.step"), "the new project's");
      EXPECT_EQ(read(parts_ / "b.dxf"), "the new project's");
    }
  }
}

// An upload whose client leaves after some of its files were stored leaves none of them
// behind (no record would name them), and a file of the same name an earlier upload stored
// keeps its bytes.
TEST_F(ImportRoutes, AnUploadStoppedAfterStoringFilesRemovesThem) {
  const std::string dxf = drawing({rect(0, 0, 2, 1)});
  post_upload({{"files", "a.dxf", dxf}});
  auto gate = std::make_shared<ConversionGate>();
  install_converters([] { return true; }, [gate](const fs::path&, const fs::path& out, const cancel::Token& stop) {
    gate->hold();
    stop.throw_if_stopped();
    write(out, drawing({rect(0, 0, 2, 1)}));
  });
  cancel::Source gone;
  http::Request req = upload_request(
      {{"files", "a.dxf", dxf}, {"files", "b.step", "ISO-10303-21;"}, {"files", "c.dxf", dxf}}, gone.token());
  std::optional<http::Response> reply;
  async::Task t;
  async::run_main([&]() -> async::Awaitable<void> {
    auto run = [](http::Server* server, http::Request* r, std::optional<http::Response>* out) -> async::Awaitable<void> {
      *out = co_await server->dispatch(*r);
    };
    t = async::spawn(run(server_.get(), &req, &reply));
    co_await gate->wait_entered();
    EXPECT_TRUE(fs::exists(parts_ / "a_2.dxf") && fs::exists(parts_ / "b.step"));
    gone.request_stop();
    gate->release();
    co_await t.wait();
  }());
  EXPECT_TRUE(t.error() && async::is_cancellation(t.error()));
  EXPECT_FALSE(reply);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(parts_)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>{"a.dxf"});
  EXPECT_EQ(read(parts_ / "a.dxf"), dxf);
  EXPECT_EQ(part_persistence::load_parts().size(), 1u);
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<fs::path> part_files_journals(const fs::path& active) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(active))
    if (e.path().filename().string().rfind(part_import::kPartFilesJournalPrefix, 0) == 0) out.push_back(e.path());
  return out;
}

struct Killed : std::runtime_error {
  Killed() : std::runtime_error("killed") {}
};

// What the open project holds when a step of an upload is reached is what a kill there
// leaves; it is put back and settled as start-up settles it, from the part list as the kill
// left it, none, an empty one and the one from before the upload. Then every file of the
// parts folder was there before or is named by a record (a trace's sidecar with its trace),
// every record's file is there, and no journal is left; a part list that cannot be read
// leaves every file and the journal for a later start.
TEST_F(ImportRoutes, AKillAtAnyStepOfAnUploadLeavesNoFileThatNoRecordNames) {
  image::Gray logo(32, 32, 255);
  for (int y = 8; y < 24; ++y)
    for (int x = 8; x < 24; ++x) logo.at(x, y) = 0;
  const std::vector<multipart::Part> upload = {{"files", "a.dxf", drawing({rect(0, 0, 2, 1)})},
                                               {"files", "logo.png", image::encode_png(logo)}};
  // a.dxf claimed and written, logo.png claimed and written, its trace (with the sidecar) claimed
  const struct {
    const char* step;
    int nth;
  } steps[] = {{"file-claimed", 1}, {"file-written", 1}, {"file-claimed", 2}, {"file-written", 2},
               {"file-claimed", 3}, {"list-saved", 1}};
  const char* const lists[] = {"as killed", "none", "empty", "older", "damaged"};
  const fs::path active = dir_ / "active";
  for (const auto& st : steps)
    for (const std::string list : lists) {
      SCOPED_TRACE(std::string(st.step) + " #" + std::to_string(st.nth) + ", part list " + list);
      fs::remove_all(active);
      parts_ = project_store::parts_dir();
      put("a.dxf", drawing({rect(0, 0, 4, 4)}));
      put("stray.txt", "the operator's");  // no record names it: not the upload's to remove
      const Json older = Json::array({{{"id", "a"}, {"name", "a"}, {"filename", "a.dxf"}, {"quantity", 1}}});
      part_persistence::save_parts(std::nullopt, older);
      const std::set<std::string> before = files_in(parts_);

      int seen = 0;
      part_import::set_upload_step_hook_for_tests([&](std::string_view s) {
        if (s != st.step || ++seen != st.nth) return;
        fs::copy(active, dir_ / "killed", fs::copy_options::recursive);
        throw Killed();
      });
      http::Request req = upload_request(upload);
      (void)async::run_main_value(server_->dispatch(req));
      part_import::set_upload_step_hook_for_tests({});
      ASSERT_TRUE(fs::exists(dir_ / "killed"));
      EXPECT_TRUE(part_files_journals(active).empty());  // the route's own ending leaves none
      fs::remove_all(active);
      fs::rename(dir_ / "killed", active);
      ASSERT_EQ(part_files_journals(active).size(), 1u);
      const fs::path list_file = part_persistence::get_parts_json_path();
      if (list == "none") fs::remove(list_file);
      if (list == "empty") write(list_file, "[]");
      if (list == "older") part_persistence::save_parts(std::nullopt, older);
      if (list == "damaged") write(list_file, "[{broken");
      const std::set<std::string> killed = files_in(parts_);

      const std::string outcome = part_import::recover_interrupted_part_files();  // the start-up
      if (list == "damaged") {
        EXPECT_EQ(outcome.rfind("left: ", 0), 0u) << outcome;
        EXPECT_EQ(files_in(parts_), killed);
        EXPECT_EQ(part_files_journals(active).size(), 1u);
        continue;
      }
      EXPECT_EQ(outcome.rfind("1 request(s) settled", 0), 0u) << outcome;
      EXPECT_TRUE(part_files_journals(active).empty());
      EXPECT_EQ(part_import::recover_interrupted_part_files(), "");
      const Json parts = part_persistence::load_parts();
      std::set<std::string> named;
      for (const Json& r : parts) named.insert(r["filename"].get<std::string>());
      for (const auto& f : files_in(parts_))
        EXPECT_TRUE(before.count(f) || named.count(f) ||
                    (f.size() > 10 && f.ends_with(".meta.json") && named.count(f.substr(0, f.size() - 10))))
            << f;
      for (const auto& f : named) EXPECT_TRUE(fs::exists(parts_ / f)) << f;
      EXPECT_EQ(parts.size(), list == "as killed" && std::string(st.step) == "list-saved" ? 3u : list == "none" || list == "empty" ? 0u : 1u);
    }
}

// A bitmap upload whose client leaves while it is traced stops there: no part is listed and
// neither the picture nor its trace stays. The picture budget, held whole by the test, keeps
// the tracing from going on until the client has left.
TEST_F(ImportRoutes, ABitmapUploadWhoseClientLeftWhileTracingListsNothing) {
  image::Budget& budget = image::Budget::process();
  budget.configure(int64_t(1) << 20, std::chrono::seconds(60));
  std::optional<image::Lease> held = budget.reserve(budget.capacity(), "test");
  image::Gray logo(64, 64, 255);
  for (int y = 16; y < 48; ++y)
    for (int x = 8; x < 40; ++x) logo.at(x, y) = 0;
  cancel::Source gone;
  http::Request req = upload_request({{"files", "logo.png", image::encode_png(logo)}}, gone.token());
  std::optional<http::Response> reply;
  async::Task t;
  async::run_main([&]() -> async::Awaitable<void> {
    auto run = [](http::Server* server, http::Request* r, std::optional<http::Response>* out) -> async::Awaitable<void> {
      *out = co_await server->dispatch(*r);
    };
    t = async::spawn(run(server_.get(), &req, &reply));
    // The trace's name is claimed just before the tracing starts.
    for (int i = 0; i < 3000 && !fs::exists(parts_ / "logo.svg"); ++i)
      co_await async::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(parts_ / "logo.png"));
    gone.request_stop();
    held.reset();
    co_await t.wait();
  }());
  budget.configure(image::Budget::kDefaultCapacity, image::Budget::kDefaultWait);
  EXPECT_TRUE(t.error() && async::is_cancellation(t.error()));
  EXPECT_FALSE(reply);
  EXPECT_TRUE(fs::is_empty(parts_));
  EXPECT_EQ(part_persistence::load_parts().size(), 0u);
}

// A picture of a few pixels whose data inflates to many megabytes is a failed file, refused
// as a corrupt picture before anything decodes it.
TEST_F(ImportRoutes, APictureWhoseDataInflatesPastItsRowsIsRefused) {
  const std::string bomb = png_data::file(png_data::ihdr(16, 16, 8, 0), png_data::deflated("", uint64_t(32) << 20));
  const Json e = post_upload({{"files", "bomb.png", bomb}})["parts"][0];
  EXPECT_EQ(e["status"], "error");
  EXPECT_NE(e["message"].get<std::string>().find("corrupt picture"), std::string::npos) << e.dump();
  EXPECT_EQ(part_persistence::load_parts().size(), 0u);
}

// A name an upload gives back (the DXF of a failed conversion, the trace of a bitmap that
// could not be traced) is free at once: another upload that stores a file under it keeps
// that file when the first upload's client leaves.
TEST_F(ImportRoutes, ANameGivenBackIsNotRemovedWhenTheClientLeaves) {
  const std::string dxf = drawing({rect(0, 0, 2, 1)});
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L10 0 L10 10 Z\"/></svg>";
  struct Case {
    multipart::Part failing;  // of the upload that leaves
    multipart::Part other;    // of the upload beside it, under the name the first gave back
  };
  const std::vector<Case> cases = {
      {{"files", "b.step", "ISO-10303-21;"}, {"files", "b.dxf", dxf}},
      {{"files", "x.png", "not a picture"}, {"files", "x.svg", svg}},
  };
  for (const Case& c : cases) {
    fs::remove_all(parts_);
    fs::create_directories(parts_);
    part_persistence::save_parts();
    auto gate = std::make_shared<ConversionGate>();
    install_converters([] { return true; }, [gate](const fs::path& in, const fs::path& out, const cancel::Token& stop) {
      if (in.filename() == "b.step") throw std::runtime_error("broken");
      gate->hold();
      stop.throw_if_stopped();
      write(out, drawing({rect(0, 0, 2, 1)}));
    });
    cancel::Source gone;
    http::Request req = upload_request({c.failing, {"files", "c.step", "ISO-10303-21;"}}, gone.token());
    const std::string other_body = multipart::body({c.other});
    std::optional<http::Response> reply, other;
    async::Task t;
    async::run_main([&]() -> async::Awaitable<void> {
      auto run = [](http::Server* server, http::Request* r, std::optional<http::Response>* out) -> async::Awaitable<void> {
        *out = co_await server->dispatch(*r);
      };
      t = async::spawn(run(server_.get(), &req, &reply));
      co_await gate->wait_entered();
      other = co_await send(server_.get(), "POST", "upload", other_body, multipart::content_type());
      gone.request_stop();
      gate->release();
      co_await t.wait();
    }());
    EXPECT_TRUE(t.error() && async::is_cancellation(t.error())) << c.failing.filename;
    ASSERT_TRUE(other && other->status == 200) << c.failing.filename;
    EXPECT_EQ(Json::parse(other->body)["parts"][0]["filename"], c.other.filename);
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(parts_)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, std::set<std::string>{c.other.filename}) << c.failing.filename;
    EXPECT_EQ(read(parts_ / c.other.filename), c.other.bytes) << c.failing.filename;
    const Json records = part_persistence::load_parts();
    ASSERT_EQ(records.size(), 1u) << c.failing.filename;
    EXPECT_EQ(records[0]["filename"], c.other.filename);
  }
}

TEST_F(ImportRoutes, ManyFilesOfOneNameAndTheFileCap) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><path d=\"M0 0 L10 0 L10 10 Z\"/></svg>";
  std::vector<multipart::Part> files(1000, {"files", "x.svg", svg});
  Json r = post_upload(files);
  ASSERT_EQ(r["parts"].size(), 1000u);
  std::set<std::string> names;
  for (const auto& e : r["parts"]) names.insert(e["filename"].get<std::string>());
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_TRUE(names.count("x.svg") && names.count("x_2.svg") && names.count("x_1000.svg"));
  EXPECT_EQ(part_persistence::load_parts().size(), 1000u);
  // The next upload of the name goes on after the taken ones.
  EXPECT_EQ(post_upload({{"files", "x.svg", svg}})["parts"][0]["filename"], "x_1001.svg");

  std::vector<multipart::Part> flood(5000, {"files", "y.svg", "1"});
  Json refused = post_upload(flood, 413);
  EXPECT_EQ(refused["error"], "Too many files in one upload: 5000 (at most 1000)");
  EXPECT_FALSE(fs::exists(parts_ / "y.svg"));
  EXPECT_EQ(part_persistence::load_parts().size(), 1001u);
}

TEST_F(ImportRoutes, GeometryThatIsNotFiniteIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"circle.dxf", drawing({circle(0, 0, 1e308)})},
      {"line.dxf", drawing({line(-1e308, 0, 1e308, 0)})},
      {"wide.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 inf 10\"><path d=\"M0 0 L1 1\"/></svg>"},
      {"huge.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-1e308 0 1e308 10\"><path d=\"M0 0 L1 1\"/></svg>"},
  };
  for (const auto& [name, bytes] : cases) {
    http::Request req = upload_request({{"files", name, bytes}});
    http::Response resp = async::run_main_value(server_->dispatch(req));
    EXPECT_EQ(resp.body.find("Infinity"), std::string::npos) << name;
    Json r = Json::parse(resp.body);  // strict JSON
    EXPECT_EQ(r["parts"][0]["status"], "error") << name;
    const std::string msg = r["parts"][0].value("message", "");
    EXPECT_TRUE(msg == part_import::kNotFinite || msg == "coordinates beyond the drawing size limit") << name << ": " << msg;
  }
  EXPECT_EQ(part_persistence::load_parts(), Json::array());
}

// Tiny files of huge ellipses: one beyond the size a drawing may have, one within it whose
// curves need more points than an upload may build; both refused with their reasons, as
// failure entries, and nothing listed.
TEST_F(ImportRoutes, TinyFilesOfHugeCurvesAreRefusedWithTheirReasons) {
  auto ellipses = [](double major) {
    std::vector<Pairs> ents;
    for (int i = 0; i < 30; ++i)
      ents.push_back({{0, "ELLIPSE"}, {8, "CUT"}, {10, "0"}, {20, v(i)}, {11, v(major)}, {21, "0"}, {40, "0.001"},
                      {41, "0"}, {42, "25.1"}});
    return drawing(ents);
  };
  Json r = post_upload({{"files", "huge.dxf", ellipses(9e7)}, {"files", "large.dxf", ellipses(4e7)}});
  EXPECT_EQ(r["parts"][0]["message"], part_import::kNotFinite);
  EXPECT_EQ(r["parts"][1]["message"].get<std::string>().rfind("Drawing too complex: its outlines need up to ", 0), 0u)
      << r["parts"][1];
  EXPECT_EQ(part_persistence::load_parts(), Json::array());
}

// A reply that does not fit the reply budget lists no part and leaves no file of it: the
// client is told the upload failed, and it did, before its previews were built. So from every starting list: none, an empty
// one, an older one holding a part of the same file name (kept as it was). A budget busy
// with other replies is the 503 to retry; previews larger than the whole budget are the
// drawing's 413, as no retry could fit them. One that fits lists its part.
TEST_F(ImportRoutes, APartIsListedOnlyWhenItsReplyFits) {
  std::vector<Pairs> lines;
  for (int i = 0; i < 4000; ++i) lines.push_back(line(i, 0, i + 0.5, 1));
  const std::string text = drawing(lines);
  const fs::path list = dir_ / "active" / "parts.json";
  struct Refusal {
    std::size_t cap, held_by_others;
    int status;
    std::string error, retry_after;
  };
  const std::vector<Refusal> refusals = {
      {8u << 20, 7u << 20, 503,
       "Server busy: too many reply bytes in flight: the previews of this upload (up to 2 MB) do not fit; no part "
       "was added",
       "1"},
      {900000, 0, 413,
       "The drawing's preview is too large: up to 2 MB, more than the 1 MB any reply may hold; no part was added", ""},
  };
  enum class Start { None, Empty, Older };
  for (const Refusal& c : refusals)
  for (Start start : {Start::None, Start::Empty, Start::Older}) {
    fs::remove_all(parts_);
    fs::create_directories(parts_);
    fs::remove(list);
    if (start == Start::Empty) part_persistence::save_parts(std::nullopt, Json::array());
    if (start == Start::Older) post_upload({{"files", "many.dxf", drawing({rect(0, 0, 2, 1)})}});
    const Json parts_before = fs::exists(list) ? part_persistence::load_parts() : Json();
    const std::string files_before = fs::exists(parts_ / "many.dxf") ? read(parts_ / "many.dxf") : "";
    const auto files_count = std::distance(fs::directory_iterator(parts_), fs::directory_iterator());

    http::Request req = upload_request({{"files", "many.dxf", text}});
    req.reply_budget = std::make_shared<http::ReplyBudget>(c.cap);
    http::ReplyHold others;
    ASSERT_TRUE(c.held_by_others == 0 || others.add(req.reply_budget, c.held_by_others));
    http::Response r = async::run_main_value(server_->dispatch(req));
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    // Refused before its preview is built, from the most bytes the preview can take.
    EXPECT_EQ(Json::parse(r.body)["error"], c.error);
    EXPECT_EQ(r.headers.get_or("Retry-After"), c.retry_after);
    EXPECT_EQ(fs::exists(list), start != Start::None);
    EXPECT_EQ(part_persistence::load_parts(), start == Start::None ? Json::array() : parts_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(parts_), fs::directory_iterator()), files_count);
    EXPECT_EQ(fs::exists(parts_ / "many.dxf") ? read(parts_ / "many.dxf") : "", files_before);
  }
  fs::remove_all(parts_);
  fs::create_directories(parts_);
  fs::remove(list);

  http::Request fits = upload_request({{"files", "many.dxf", text}});
  fits.reply_budget = std::make_shared<http::ReplyBudget>(8u << 20);
  http::Response ok = async::run_main_value(server_->dispatch(fits));
  EXPECT_EQ(ok.status, 200);
  EXPECT_GT(ok.body.size(), 300u * 1024);
  EXPECT_EQ(part_persistence::load_parts().size(), 1u);
}

TEST_F(ImportRoutes, AnUploadWhoseClientLeftChangesNothing) {
  cancel::Source gone;
  http::Request req = upload_request({{"files", "p.dxf", drawing({rect(0, 0, 2, 1)})}}, gone.token());
  gone.request_stop();
  EXPECT_THROW(async::run_main_value(server_->dispatch(req)), cancel::Stopped);
  EXPECT_EQ(part_persistence::load_parts(), Json::array());
}

TEST_F(PartImport, NestPreparationRefusals) {
  http::Request req;
  auto prepare = [&](const Json& payload) { return async::run_main_value(views::nest_helpers::prepare_nesting_input(req, payload)); };
  auto refused = [&](const Json& payload) -> std::string {
    try {
      prepare(payload);
    } catch (const views::NestApiView::NestPrepareError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  EXPECT_EQ(refused(Json::object()), "No valid parts available to assemble the nesting input.");
  put("a.dxf", "not a drawing");
  Json sheet_part = {{"id", "s"}, {"filename", "a.dxf"}, {"is_sheet", true}};
  EXPECT_EQ(refused({{"nesting_mode", " Custom "}, {"parts", {sheet_part}}, {"custom_sheets", {{{"id", "s"}}}}}),
            "Custom sheet mode requires at least one part marked as sheet.");
  for (const Json& p : {Json{{"filename", "../a.dxf"}}, Json{{"filename", (parts_ / "a.dxf").string()}},
                        Json{{"filename", "missing.dxf"}}, Json{{"filename", "a.dxf"}, {"quantity", "0"}}})
    EXPECT_EQ(refused({{"parts", {p}}}), "No valid parts available to assemble the nesting input.") << p.dump();
  EXPECT_ANY_THROW(prepare({{"parts", {{{"filename", "a.dxf"}, {"quantity", "many"}}}}}));
  EXPECT_ANY_THROW(prepare(Json::array({1})));

  // The quantities are written back before the assembly, which fails here; the remembered
  // id stays as it was.
  part_import::svg_ops::set_generate_combined_svg_for_tests(
      [](const Json&, const fs::path&, double, double, double) { throw std::runtime_error("no room"); });
  part_persistence::save_parts(std::nullopt, Json::array({{{"id", "p1"}, {"filename", "a.dxf"}, {"quantity", 1}},
                                                          {{"id", "p2"}, {"filename", "b.dxf"}, {"quantity", 7}}}));
  LocalStorage::get_storage().set_session("last_nesting_id", "before");
  std::string why = refused({{"parts", {{{"id", "p1"}, {"filename", "a.dxf"}, {"quantity", 2}},
                                        {{"id", "p1"}, {"filename", "a.dxf"}, {"quantity", 3}}}}});
  EXPECT_EQ(why, "Failed to generate nesting input: no room");
  Json stored = part_persistence::load_parts();
  EXPECT_EQ(stored[0]["quantity"], 3);
  EXPECT_EQ(stored[1]["quantity"], 7);
  EXPECT_EQ(LocalStorage::get_storage().get_session("last_nesting_id"), "before");
  EXPECT_DOUBLE_EQ(views::nest_helpers::_to_float(" 1200.5 "), 1200.5);
  EXPECT_DOUBLE_EQ(views::nest_helpers::_to_float("wide", 3.0), 3.0);
}

}  // namespace
