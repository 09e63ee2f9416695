// Loaders and savers against a real settings.json in a temporary storage folder, and the
// single-machine connection context.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/async/async.h"
#include "views/FleetView/connection_context.h"
#include "utils/project_store/project_store.h"
#include "views/SettingsView/settings_store.h"

using namespace views::SettingsView;
namespace fs = std::filesystem;

namespace {

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // folders, as in "tv-settings-4711-ExactFileText".
    dir_ = fs::temp_directory_path() / ("tv-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an aborted run is cleared before use.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A source left installed would answer in the next test, and the tests that expect "Not
    // connected" would fail.
    views::FleetView::set_single_network_source(nullptr);
    views::FleetView::set_single_serial_source(nullptr);
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "settings.json"; }
  // The temporary stream is closed at the end of the statement, so the text is in the file when
  // write() returns. Opening truncates the existing file instead of replacing it, which the
  // in-place rewrite checks depend on.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    // A file that can't be opened yields an empty string here, not an error.
    ss << in.rdbuf();
    return ss.str();
  }
  Json stored() const { return Json::parse(read()); }
  // This module's saver and another module's atomic save are each seen by the next read.
  void expect_writers_seen() {
    // Both callers arrive with "mm" stored, so the units go mm, in, mm. Each save flips the value,
    // and a reader that kept an old copy fails at the very next check.
    _save_general_settings(Json{{"units", "in"}});
    EXPECT_EQ(_load_display_units(), "in");
    // The whole file is read back and changed in one place, because save_json is handed the
    // complete document and the other keys have to survive.
    Json other = stored();
    other["general_settings"]["units"] = "mm";
    project_store::save_json(file(), other);
    EXPECT_EQ(_load_display_units(), "mm");
  }
  fs::path dir_;
};

// Runs the coroutine to its end on a private io_context. run() returns once no work is left, so
// the future is ready by then, and get() rethrows whatever the coroutine threw.
Json context() {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, views::FleetView::get_unified_connection_context(), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

TEST_F(Store, NoFileLoadsDefaultsAndWritesNothing) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(_load_machines_settings().dump(), R"({"machines":[],"active_machine_id":null})");
  EXPECT_EQ(_load_camera_settings().dump(), R"({"cameras":[]})");
  EXPECT_EQ(_load_library_settings(), LIBRARY_SETTINGS_DEFAULTS);
  EXPECT_EQ(_load_general_settings(), GENERAL_SETTINGS_DEFAULTS);
  EXPECT_EQ(load_gamepad_settings(), _normalize_gamepad_settings(Json::object()));
  EXPECT_EQ(_load_display_units(), "mm");
  EXPECT_EQ(_load_materials(), Json::array());
  // Checked after all the loaders have run, so a single one that wrote its defaults back would be
  // caught.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Store, FirstSaveCreatesFolderAndOwnerOnlyFile) {
  // Takes away the folder SetUp made, so the saver has to create it.
  fs::remove_all(dir_);
  Json saved = _save_general_settings(Json{{"units", "in"}});
  ASSERT_TRUE(fs::exists(file()));
  Json data = stored();
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(data["general_settings"], saved);
  EXPECT_EQ(saved["units"], "in");
  // One key went in and 13 come back: the saver fills the section up with defaults before storing
  // it.
  EXPECT_EQ(saved.size(), 13u);
  EXPECT_EQ(_load_display_units(), "in");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, SaveTightensAWiderFileMode) {
  write("{}");
  fs::permissions(file(), fs::perms(0644));
  _save_materials(Json::array());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, ExactFileText) {
  _save_library_settings(Json{{"sources", Json::array({Json{{"name", "Ä"}, {"path", "/p"}}})}});
  EXPECT_EQ(read(),
            "{\n  \"library_settings\": {\n    \"sources\": [\n      {\n        \"name\": \"\\u00c4\",\n"
            "        \"path\": \"/p\"\n      }\n    ],\n    \"active_source\": \"\\u00c4\",\n"
            "    \"scan_subdirectories\": true\n  }\n}");
}

TEST_F(Store, InvalidOrNonObjectFilesLoadAsEmpty) {
  // The first text is not JSON at all; the other four parse, but their root is not an object.
  for (const char* text : {"not json {", "[1, 2]", "42", "\"text\"", "null"}) {
    write(text);
    EXPECT_EQ(_load_general_settings(), GENERAL_SETTINGS_DEFAULTS) << text;
    EXPECT_EQ(_load_materials(), Json::array()) << text;
    Json ctx = context();
    EXPECT_EQ(ctx["mode"], "single") << text;
    // The save comes last in each round because it replaces the bad file. The result holds the
    // machines section alone, so nothing of the old content is carried over.
    _save_machines_settings(Json::object());
    Json data = stored();
    EXPECT_EQ(data.dump(), R"({"machines_settings":{"machines":[],"active_machine_id":null}})") << text;
  }
}

// A file past the settings file's cap, a named pipe with no writer and a link to a device
// load as an unreadable file does (every section at its defaults), at once and unread; the
// next save replaces such a file. A link to a regular file reads as before.
TEST_F(Store, OversizedPipesAndDevicesLoadAsAnUnreadableFile) {
  _save_general_settings(Json{{"units", "in"}});
  const fs::path real = dir_ / "real.json";
  // The link's target holds "in" while the default is "mm", so the next check passes only if the
  // link was followed.
  fs::rename(file(), real);
  fs::create_symlink(real, file());
  EXPECT_EQ(_load_display_units(), "in");
  // Removes the link itself and leaves real.json in place.
  fs::remove(file());

  // The load runs on a thread of its own, so one that blocks is reported as a failure after 60
  // seconds and doesn't simply hang the test.
  auto loads_defaults = [&](const char* what) {
    auto done = std::async(std::launch::async, [] { return _load_general_settings(); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << what << ": the load blocked";
      int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open of a pipe go on
      done.wait();
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(done.get(), GENERAL_SETTINGS_DEFAULTS) << what;
  };
  // Sparse, so nothing of it is written: a read of it whole would take 3 GiB.
  std::ofstream(file()) << R"({"general_settings": {"units": "in"}, "x": ")";
  // 3ull << 30 is 3,221,225,472 bytes; in a 32-bit int the shift would overflow. The file still
  // begins with units "in", so a loader that made use of just the start would not return the
  // defaults.
  fs::resize_file(file(), 3ull << 30);
  loads_defaults("a file past the cap");
  _save_machines_settings(Json::object());
  EXPECT_EQ(read(), "{\n  \"machines_settings\": {\n    \"machines\": [],\n    \"active_machine_id\": null\n  }\n}");

  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  loads_defaults("a named pipe");
  // The second argument is the fallback. An array is passed so that it can't be mistaken for an
  // empty settings object.
  EXPECT_EQ(project_store::load_json(file(), Json::array()), Json::array());
  fs::remove(file());
  fs::create_symlink("/dev/zero", file());
  loads_defaults("a link to /dev/zero");
  _save_general_settings(Json{{"units", "in"}});
  // symlink_status doesn't follow links, so this holds only if the save put a regular file in the
  // link's place and did not write through it to the device.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(_load_display_units(), "in");
}

TEST_F(Store, LoadsReadTheFileAgainOnlyWhenItChanged) {
  // A file that has not changed for a moment is read once and then served from memory.
  write(R"({"general_settings": {"units": "in"}})");
  auto first = general_settings_snapshot();
  EXPECT_EQ((*first)["units"], "in");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until two calls in a row return the same snapshot, which shows the file now counts as
  // settled. The deadline ends the loop if that never happens, and the check below then fails.
  while (general_settings_snapshot() != general_settings_snapshot() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto cached = general_settings_snapshot();
  EXPECT_EQ(general_settings_snapshot(), cached);
  EXPECT_EQ((*cached)["units"], "in");
  // Rewritten in place with the same size, even with its old modification time put back:
  // the change time still tells.
  struct stat before {};
  // The times have to be taken before the rewrite. "in" and "mm" are equally long, so the size
  // gives nothing away either.
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  write(R"({"general_settings": {"units": "mm"}})");
  // utimensat expects the access time first, then the modification time. The call itself moves the
  // change time forward, and that one can't be set back this way.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ((*general_settings_snapshot())["units"], "mm");
  // A change right after a read, within the same clock tick, is seen too.
  write(R"({"general_settings": {"units": "in"}})");
  EXPECT_EQ(_load_display_units(), "in");
  write(R"({"general_settings": {"units": "mm"}})");
  EXPECT_EQ(_load_display_units(), "mm");
  // Every writer: the savers here, another module's atomic save, removal.
  expect_writers_seen();
  EXPECT_EQ(_load_general_settings()["check_updates_on_startup"], true);
  // Removal counts as a change too: the values held in memory must not outlive the file.
  fs::remove(file());
  EXPECT_EQ(_load_general_settings(), GENERAL_SETTINGS_DEFAULTS);
}

TEST_F(Store, OnTheLoopOneLookAtTheFileServesAHandlerUntilThisProcessWrites) {
  write(R"({"general_settings": {"units": "in"}})");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (general_settings_snapshot() != general_settings_snapshot() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The lambda's capture lives in the closure object, not in the coroutine frame. The closure is a
  // temporary that lasts until the run_main call returns, so `this` stays usable across each
  // co_await.
  async::run_main([this]() -> async::Awaitable<void> {
    auto looked = general_settings_snapshot();
    EXPECT_EQ((*looked)["units"], "in");
    // A change from outside within the same handler is seen from the next handler on.
    write(R"({"general_settings": {"units": "mm"}})");
    // write() uses a plain stream and goes past the savers, so it counts as a change from outside.
    // Nothing has suspended since the first look, so this is still the same handler.
    EXPECT_EQ(general_settings_snapshot(), looked);
    // Suspending ends the handler. The coroutine resumes in a new one, which looks at the file
    // again.
    co_await async::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(_load_display_units(), "mm");
    // A write of this process is seen at once, through any of its writers.
    expect_writers_seen();
  }());
}

TEST_F(Store, ReadsOffTheLoopLeaveTheLoopsLookAlone) {
  // A pool thread reads while the loop keeps taking fresh looks at the settled file; only the
  // loop may touch its look (a ThreadSanitizer build reports any other access).
  write(R"({"general_settings": {"units": "in"}})");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (general_settings_snapshot() != general_settings_snapshot() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  async::run_main([]() -> async::Awaitable<void> {
    // These live in this coroutine's frame while the pool thread and the completion handler hold
    // references to them, so the coroutine may not finish before done is set. They are atomic
    // because the pool thread and the loop both use them.
    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> reads{0};
    // The completion handler ignores its exception argument and sets done either way, so the wait
    // at the end also finishes if the reader threw.
    boost::asio::co_spawn(
        async::loop(),
        async::run_blocking([&] {
          while (!stop) {
            EXPECT_EQ(_load_display_units(), "in");
            ++reads;
          }
        }),
        [&](std::exception_ptr) { done = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Goes on until both sides have reached 200: with 200 looks but only 150 reads it continues.
    // The 30 seconds bound a slow pool thread.
    for (int looks = 0; (looks < 200 || reads < 200) && std::chrono::steady_clock::now() < until; ++looks) {
      EXPECT_EQ(_load_display_units(), "in");
      co_await async::sleep_for(std::chrono::milliseconds(0));  // the look ends with the handler
    }
    // stop has to be set before waiting for done, since the reader loops until it sees it.
    stop = true;
    while (!done) co_await async::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(reads, 200);
  }());
}

TEST_F(Store, SavesKeepOtherKeysAndOrder) {
  write(R"({"recent_projects": ["/a.tvl"], "materials": [1, {"m": 2}], "camera_settings": {"cameras": []},
            "general_settings": {"units": "in", "junk": 1}, "zzz": {"keep": true}})");
  // camera_settings stands third in the file and has to stay there: a save replaces the section in
  // place and doesn't move it to the end.
  _save_camera_settings(Json{{"cameras", Json::array({Json{{"id", "c1"}}})}});
  Json data = stored();
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recent_projects", "materials", "camera_settings", "general_settings", "zzz"}));
  EXPECT_EQ(data["recent_projects"].dump(), R"(["/a.tvl"])");
  EXPECT_EQ(data["materials"].dump(), R"([1,{"m":2}])");
  EXPECT_EQ(data["general_settings"].dump(), R"({"units":"in","junk":1})");  // untouched, not normalised
  EXPECT_EQ(data["zzz"].dump(), R"({"keep":true})");
  EXPECT_EQ(data["camera_settings"]["cameras"][0]["id"], "c1");

  // Null is saved as the normalised defaults, just as an empty object would be.
  _save_gamepad_settings(nullptr);
  data = stored();
  EXPECT_EQ(data["gamepad_settings"], _normalize_gamepad_settings(Json::object()));
  EXPECT_EQ(data["camera_settings"]["cameras"][0]["id"], "c1");  // both sections stay
  // keys still holds the five names from before this save, so 5 + 1 = 6 shows that
  // gamepad_settings was added and nothing dropped.
  EXPECT_EQ(keys.size() + 1, data.size());
}

TEST_F(Store, MalformedSectionsLoadAsDefaults) {
  for (const char* section : {"5", "[1]", "\"x\"", "null"}) {
    // The document itself is valid, for example {"library_settings": 5}; only the section has the
    // wrong type.
    write(std::string(R"({"library_settings": )") + section + "}");
    EXPECT_EQ(_load_library_settings(), LIBRARY_SETTINGS_DEFAULTS) << section;
  }
}

TEST_F(Store, MachineWithoutIdGetsFreshIdsUntilSaved) {
  write(R"({"machines_settings": {"machines": [{"name": "A"}]}})");
  std::string before = read();
  // The stored machine has no id, so each load makes one up in memory. The file stays as it was,
  // and the next load arrives at a different id.
  std::string id1 = _load_machines_settings()["machines"][0]["id"];
  std::string id2 = _load_machines_settings()["machines"][0]["id"];
  EXPECT_NE(id1, id2);
  EXPECT_EQ(read(), before);
  // The raw section, still without an id, goes through the saver, which assigns one and stores it.
  // From then on loads return that same id.
  Json saved = _save_machines_settings(stored()["machines_settings"]);
  EXPECT_EQ(stored()["machines_settings"], saved);
  EXPECT_EQ(_load_machines_settings()["machines"][0]["id"], saved["machines"][0]["id"]);
}

TEST_F(Store, MaterialsStoredAsGiven) {
  _save_materials(Json::parse(R"([1, "two", {"three": [3]}, [4.5]])"));
  EXPECT_EQ(_load_materials().dump(), R"([1,"two",{"three":[3]},[4.5]])");
}

TEST_F(Store, SingleModeContextWithNothingConnected) {
  Json ctx = context();
  EXPECT_EQ(ctx.dump(),
            R"({"mode":"single","fleet_enabled":false,"active_machine_id":"single-active","active_machine":{"id":"single-active","name":"Active machine","is_active":true,"state":"Disconnected","connected":false,"progress_pct":0.0,"current_job":null,"camera_id":null,"connection":{"type":"serial","protocol":"grblhal","ip":"","port":"","baud":115200}},"connected":false,"transport":"serial","conn_text":"Not connected"})");
}

TEST_F(Store, SingleModeNetworkWinsOverSerial) {
  using views::FleetView::set_single_network_source;
  using views::FleetView::set_single_serial_source;
  // Both sources report an open connection, so the result depends on the network being preferred.
  set_single_serial_source([] { return Json{{"is_open", true}, {"_port_name", "/dev/ttyUSB0"}, {"_baud", 57600}}; });
  // Each value needs cleaning up: the address is trimmed, "ready" becomes "Idle" and 150 percent
  // is capped at 100. The protocol is upper-cased for conn_text only and stays "fluidnc" in the
  // connection.
  set_single_network_source([] {
    return Json{{"connected", true}, {"machine_info", {{"ip", " 192.0.2.5 "}, {"protocol", "fluidnc"}}},
                {"_machine_state", "ready"}, {"_job_progress_pct", 150}};
  });
  Json ctx = context();
  EXPECT_EQ(ctx["conn_text"], "FLUIDNC @ 192.0.2.5");
  EXPECT_EQ(ctx["transport"], "network");
  EXPECT_EQ(ctx["active_machine"]["state"], "Idle");
  EXPECT_EQ(ctx["active_machine"]["progress_pct"], 100.0);
  // The baud rate is the default 115200, not the serial source's 57600, so nothing of the serial
  // port leaks into a network connection.
  EXPECT_EQ(ctx["active_machine"]["connection"].dump(), R"({"type":"network","protocol":"fluidnc","ip":"192.0.2.5","port":"","baud":115200})");

  set_single_network_source([] { return Json{{"connected", true}, {"machine_info", Json::object()}}; });
  // With neither protocol nor address, the text is the default protocol alone, without the " @ "
  // part.
  EXPECT_EQ(context()["conn_text"], "GRBLHAL");

  // A driver that cannot be read falls through to the serial port.
  set_single_network_source([]() -> Json { throw std::runtime_error("gone"); });
  ctx = context();
  EXPECT_EQ(ctx["conn_text"], "/dev/ttyUSB0 @ 57600");
  EXPECT_EQ(ctx["active_machine"]["state"], "Idle");  // "Unknown" state word

  // The throwing network source is still installed, so serial is used again. A null port name
  // becomes "SERIAL", baud 0 becomes 115200, and a progress of -3 is raised to 0.
  set_single_serial_source([] { return Json{{"is_open", true}, {"_port_name", nullptr}, {"_baud", 0}, {"_machine_state", "Run"}, {"_job_progress_pct", -3}}; });
  ctx = context();
  EXPECT_EQ(ctx["conn_text"], "SERIAL @ 115200");
  EXPECT_EQ(ctx["active_machine"]["state"], "Run");
  EXPECT_EQ(ctx["active_machine"]["progress_pct"], 0.0);
  EXPECT_EQ(ctx["active_machine"]["current_job"], nullptr);
}

TEST_F(Store, ConnectionText) {
  using views::FleetView::_connection_text_from_machine;
  // A machine with no connection entry is described as serial with the default baud rate.
  EXPECT_EQ(_connection_text_from_machine(Json{{"connected", true}}), "SERIAL @ 115200");
  EXPECT_EQ(_connection_text_from_machine(Json::array()), "Not connected");
  EXPECT_EQ(_connection_text_from_machine(nullptr), "Not connected");
  // The type is matched after trimming and without regard to case, so " NetWork " selects the
  // network form.
  EXPECT_EQ(_connection_text_from_machine(Json{{"connected", true}, {"connection", {{"type", " NetWork "}, {"ip", "h"}}}}),
            "GRBLHAL @ h");
  // The connected flag decides first; a known port does not show while it is false.
  EXPECT_EQ(_connection_text_from_machine(Json{{"connected", false}, {"connection", {{"port", "p"}}}}), "Not connected");
}

TEST_F(Store, FleetModeReportsTheActiveMachine) {
  // The flag may be text: " ON " is trimmed, compared without case and taken as true. With no
  // machines in the list, fleet mode still answers, with a null active machine.
  write(R"({"general_settings": {"fleet_mode_enabled": " ON "}, "machines_settings": {"machines": []}})");
  EXPECT_EQ(context().dump(),
            R"({"mode":"fleet","fleet_enabled":true,"active_machine_id":null,"active_machine":null,"connected":false,"transport":"serial","conn_text":"Not connected"})");
  // No machine has the id "nope", so the first in the list, m1, becomes the active one. Its
  // transport comes from the stored settings and reads "network" although nothing is connected.
  write(R"({"general_settings": {"fleet_mode_enabled": true}, "machines_settings": {"active_machine_id": "nope",
            "machines": [{"id": "m1", "name": "One", "camera_id": " cam ", "connection": {"type": "NETWORK", "ip": "1.2.3.4"}}, {"id": " m2 "}]}})");
  Json ctx = context();
  EXPECT_EQ(ctx["active_machine_id"], "m1");
  EXPECT_EQ(ctx["transport"], "network");
  EXPECT_EQ(ctx["conn_text"], "Not connected");
  EXPECT_EQ(ctx["active_machine"]["camera_id"], "cam");
  EXPECT_EQ(ctx["active_machine"]["state"], "Disconnected");
  write(R"({"general_settings": {"fleet_mode_enabled": 1}, "machines_settings": {"active_machine_id": "m2",
            "machines": [{"id": "m1"}, {"id": " m2 "}]}})");
  // Ids are compared without the spaces around them, so "m2" finds " m2 ", but the id is reported
  // as stored, spaces included.
  EXPECT_EQ(context()["active_machine_id"], " m2 ");
}

TEST(StateLabel, EmptyStateValuesReadAsIdle) {
  using views::FleetView::_state_label;
  // Each of these is an empty or zero value of its JSON type, and all of them count as no state
  // given.
  for (const Json& empty : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()})
    EXPECT_EQ(_state_label(empty, true), "Idle") << empty.dump();
  EXPECT_EQ(_state_label(Json(" Run "), true), "Run");
  // "ready" is recognised in any case and mapped to "Idle", whereas other words, like "Run" above,
  // are only trimmed.
  EXPECT_EQ(_state_label(Json(" READY "), true), "Idle");
  EXPECT_EQ(_state_label(Json(nullptr), false), "Disconnected");
}
