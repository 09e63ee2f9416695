// The fleet: settings, labels, busy test, fingerprint, and the monitor slots and loop on
// scripted drivers with shrunk waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "utils/project_store/project_store.h"
#include "views/FleetView/fleet.h"

using namespace views::FleetView;
namespace cnv = views::CutNetworkView;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A driver whose link is a script: connect may fail or leave it unconnected, every
// disconnect is recorded with whether it came with the stop sequence.
struct ScriptedDriver : cnv::NetworkDriver {
  explicit ScriptedDriver(Json info) : NetworkDriver(std::move(info)) {}
  bool fail_connect = false;
  // connect() then returns normally but leaves connected false, a failure without an exception.
  bool stays_unconnected = false;
  bool fail_send = false;
  std::string state_after_poll = "Run";
  double pct_after_poll = 42.5;
  int connects = 0, polls = 0;
  std::vector<std::string> disconnects;  // "stop" or "quiet"
  async::Awaitable<void> connect() override {
    ++connects;
    if (fail_connect) throw std::runtime_error("refused");
    connected = !stays_unconnected;
    co_return;
  }
  async::Awaitable<void> disconnect() override {
    // Whether the link still counted as connected on entry decides the entry, so a quiet close has
    // to clear connected before calling. The flag is read here before the next line resets it.
    disconnects.push_back(connected ? "stop" : "quiet");
    connected = false;
    co_return;
  }
  async::Awaitable<void> send_command(std::string cmd) override {
    // Thrown before the poll is counted or any status changes, so a failed poll leaves no trace in
    // the driver.
    if (fail_send) throw std::runtime_error("link gone");
    if (cmd == "?") {
      ++polls;
      _machine_state = state_after_poll;
      _job_progress_pct = pct_after_poll;
      // Twenty answers per poll are well over the 8 that the trim test allows, so a single
      // untrimmed poll would show.
      for (int i = 0; i < 20; ++i) response_queue.push("<" + state_after_poll + ">");
    }
    co_return;
  }
};

// Gives each test its own storage folder, waits of a few milliseconds, a counting clock and a
// factory for scripted drivers. A test writes settings, syncs the monitors inside run(), then
// reads the slot status and the drivers in made_. The monitors keep running between the steps of a
// body, so tests wait for a condition with a deadline or sleep for a few cycles.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-fleet-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("STORAGE_PATH", dir_.c_str(), 1);
    // A reference to the shared timings, so these assignments take effect for the monitors
    // themselves.
    auto& t = fleet_timings();
    t.mirror_wait = 15ms;
    t.cycle_wait = 20ms;
    t.after_connect = 1ms;
    t.after_poll = 1ms;
    // Each call moves the clock on by one second, and the first returns 1001. An updated_at above
    // 1000 therefore comes from this clock.
    fleet_seams().now = [this] { return clock_ += 1.0; };
    fleet_seams().make_driver = [this](const Json& info) {
      auto d = std::make_shared<ScriptedDriver>(info);
      // The script is applied before the driver is handed out, so it already governs the first
      // connect.
      if (next_) next_(*d);
      // Keeps a share of each driver, so tests can still inspect one that the monitor has dropped.
      made_.push_back(d);
      return d;
    };
  }
  void TearDown() override {
    // The seams capture this fixture, so the fleet is reset on the loop while clock_, next_ and
    // made_ still exist.
    auto r = []() -> async::Awaitable<void> { co_await reset_fleet_for_tests(); };
    async::run_main(r());
    fs::remove_all(dir_);
  }
  void write_settings(const Json& j) { std::ofstream(dir_ / "settings.json") << j.dump(); }
  Json read_settings() {
    std::ifstream in(dir_ / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }
  static Json net_machine(const std::string& id, const std::string& ip, bool auto_connect = true) {
    return Json{{"id", id}, {"name", id}, {"auto_connect", auto_connect},
                {"connection", {{"type", "network"}, {"ip", ip}, {"protocol", "grblhal"}}}};
  }
  // Replaces the whole settings file with fleet mode on. A null active id means that no machine is
  // selected.
  void fleet_of(const Json& machines, bool startup = true, const Json& active = nullptr) {
    write_settings(Json{{"general_settings", {{"fleet_mode_enabled", true}, {"startup_auto_connect", startup}}},
                        {"machines_settings", {{"machines", machines}, {"active_machine_id", active}}}});
  }
  void run(std::function<async::Awaitable<void>()> body) {
    // A coroutine lambda reaches its captures through the closure object, so the closure is a
    // named local that outlives run_main.
    auto main = [&]() -> async::Awaitable<void> { co_await body(); };
    async::run_main(main());
  }
  static async::Awaitable<Json> status_of(const std::string& id) {
    // The lock is held until the coroutine ends, so the status is read while no monitor holding
    // the lock can change it. Without a slot the result is null JSON.
    auto g = co_await _monitor_lock().scoped();
    SlotPtr s = _find_slot(id);
    co_return s ? s->status : Json();
  }
  fs::path dir_;
  double clock_ = 1000.0;
  std::function<void(ScriptedDriver&)> next_;
  std::vector<std::shared_ptr<ScriptedDriver>> made_;
};

// Walks through reading without a file, reading untidy values, writing an edit back and refusing a
// stale active id.
TEST_F(Fleet, SettingsReadAndWriteBack) {
  // no file at all
  Json f = _fleet_settings();
  EXPECT_EQ(f, (Json{{"enabled", false}, {"startup_auto_connect", false}, {"machines", Json::array()},
                     {"active_machine_id", nullptr}}));
  auto [m0, f0, c0] = fleet_get_active_machine_connection();
  EXPECT_TRUE(m0.is_null());
  EXPECT_EQ(c0, (Json{{"type", "serial"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", 115200}}));

  write_settings(Json{{"general_settings", {{"fleet_mode_enabled", " ON "}, {"theme", "dark"}}},
                      {"camera_settings", {{"x", 1}}},
                      {"machines_settings",
                       {{"machines",
                         {{{"id", "a"}, {"connection", {{"type", "NETWORK"}, {"protocol", "  "}, {"baud", "57600"}}}},
                          {{"id", "b"}, {"connection", {{"type", "serial"}, {"port", "/dev/x"}, {"baud", 9600}}}}}},
                        {"active_machine_id", " a "},
                        {"extra", 1}}}});
  EXPECT_TRUE(_fleet_settings()["enabled"].get<bool>());
  auto [m, fl, conn] = fleet_get_active_machine_connection();
  EXPECT_EQ(m["id"], "a");
  // "NETWORK" is lower-cased, the blank protocol falls back to grblhal, the text "57600" becomes a
  // number, and the missing ip and port become empty strings.
  EXPECT_EQ(conn, (Json{{"type", "network"}, {"protocol", "grblhal"}, {"ip", ""}, {"port", ""}, {"baud", 57600}}));
  // a stored baud that is no whole number reads as the default instead of failing every reader
  for (const Json& bad : {Json("fast"), Json("96OO"), Json::array({1})})
    EXPECT_EQ(_machine_connection(Json{{"connection", {{"baud", bad}}}})["baud"], 115200) << bad.dump();

  auto [changed, written] = fleet_update_active_machine_connection("network", " 192.0.2.5 ", " fluidnc ", nullptr, "x");
  // The address and protocol are trimmed, the null port is left out, and the baud "x" falls back
  // to 115200.
  EXPECT_EQ(changed["connection"], (Json{{"type", "network"}, {"protocol", "fluidnc"}, {"baud", 115200}, {"ip", "192.0.2.5"}}));
  Json s = read_settings();
  EXPECT_EQ(s["camera_settings"], (Json{{"x", 1}}));
  // The switch stored as " ON " is written back as true, while its neighbour theme and the camera
  // section stay as they were.
  EXPECT_EQ(s["general_settings"], (Json{{"fleet_mode_enabled", true}, {"theme", "dark"}}));
  EXPECT_EQ(s["machines_settings"].size(), 2u);  // "extra" gone: exactly machines and active id
  // The id keeps its blanks in the file, although the lookup matched it to machine "a" without
  // them.
  EXPECT_EQ(s["machines_settings"]["active_machine_id"], " a ");

  // a stale active id: no machine, nothing written
  write_settings(Json{{"machines_settings", {{"machines", {{{"id", "a"}}}}, {"active_machine_id", "zz"}}}});
  auto [none, unused] = fleet_update_active_machine_connection("serial", nullptr, nullptr, "/dev/y", 9600);
  EXPECT_TRUE(none.is_null());
  EXPECT_FALSE(read_settings().contains("general_settings"));
}

// Both id and label are trimmed. A blank label removes the entry of that machine alone, so
// "single-active" keeps its own, and a null id stores nothing that an empty id could find.
TEST_F(Fleet, LabelsAndBusyTest) {
  set_runtime_machine_job_label(" m1 ", "  cut.nc ");
  EXPECT_EQ(get_runtime_machine_job_label("m1"), "cut.nc");
  set_runtime_machine_job_label("single-active", "other");
  set_runtime_machine_job_label("m1", "   ");
  EXPECT_TRUE(get_runtime_machine_job_label("m1").is_null());
  EXPECT_EQ(get_runtime_machine_job_label("single-active"), "other");
  set_runtime_machine_job_label(nullptr, "x");
  EXPECT_TRUE(get_runtime_machine_job_label("").is_null());

  // State text is trimmed and compared without case. An idle machine counts as busy when its
  // progress is a number above zero, such as 0.5, but not for "n/a". Without a connection neither
  // Run nor 50 percent counts.
  const std::pair<Json, bool> busy[] = {
      {Json{{"connected", true}, {"state", " HOLD "}}, true},
      {Json{{"connected", true}, {"state", "jog"}}, true},
      {Json{{"connected", true}, {"state", "Idle"}, {"progress_pct", 0.5}}, true},
      {Json{{"connected", true}, {"state", "Idle"}, {"progress_pct", "n/a"}}, false},
      {Json{{"connected", false}, {"state", "Run"}, {"progress_pct", 50}}, false},
      {Json("Run"), false},
  };
  for (const auto& [st, want] : busy) EXPECT_EQ(_status_indicates_running(st), want) << st.dump();
}

// The text holds only what decides how a machine is monitored, so a new name or baud rate leaves
// it equal. Sorted keys, a trimmed ip and escaped non-ASCII make it comparable as a plain string.
TEST_F(Fleet, FingerprintIsSortedOneLineJson) {
  Json m = {{"id", "m\xC3\xA9"}, {"name", "x"}, {"connection", {{"type", "network"}, {"ip", " 1.2.3.4 "}}}};
  EXPECT_EQ(_monitor_fingerprint(m),
            "{\"auto_connect\": false, \"id\": \"m\\u00e9\", \"ip\": \"1.2.3.4\", \"protocol\": \"grblhal\", "
            "\"type\": \"network\"}");
  Json renamed = m;
  renamed["name"] = "y";
  renamed["connection"]["baud"] = 9600;
  EXPECT_EQ(_monitor_fingerprint(renamed), _monitor_fingerprint(m));
}

TEST_F(Fleet, MonitorPollsAndTrimsTheQueue) {
  Json machines = Json::array({net_machine("m1", "127.0.0.2")});
  fleet_of(machines);
  run([&]() -> async::Awaitable<void> {
    co_await _sync_network_monitors(machines, true);
    // Checks made_ for being empty first, as the driver is created by the monitor's own task some
    // time after the sync. Two polls would leave 40 answers if nothing were trimmed.
    for (int i = 0; i < 200 && (made_.empty() || made_[0]->polls < 2); ++i) co_await async::sleep_for(1ms);
    co_await async::sleep_for(8ms);  // past the poll's trim, before the next poll
    Json st = co_await status_of("m1");
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["state"], "Run");
    EXPECT_EQ(st["progress_pct"], 42.5);
    EXPECT_GT(st["updated_at"].get<double>(), 1000.0);
    EXPECT_LE(made_.at(0)->response_queue.size(), 8u);
    // The driver gets just the ip and protocol of the machine, not its name, id or connection
    // type.
    EXPECT_EQ(made_[0]->machine_info, (Json{{"ip", "127.0.0.2"}, {"protocol", "grblhal"}}));
  });
}

// Four different causes must end in the same Disconnected status. What sets them apart is whether
// a driver was made: none while auto-connect is off, at least two when a failure is retried.
TEST_F(Fleet, MonitorStates) {
  struct Case {
    const char* what;
    bool startup;
    std::function<void(ScriptedDriver&)> script;
    bool expect_connect;
  };
  const Case cases[] = {
      {"auto-connect off: waits", false, nullptr, false},
      {"connect fails", true, [](ScriptedDriver& d) { d.fail_connect = true; }, true},
      {"connect leaves it unconnected", true, [](ScriptedDriver& d) { d.stays_unconnected = true; }, true},
      {"poll fails", true, [](ScriptedDriver& d) { d.fail_send = true; }, true},
  };
  for (const auto& c : cases) {
    // Drivers from the case before would otherwise count as this case's attempts.
    made_.clear();
    next_ = c.script;
    Json machines = Json::array({net_machine("m1", "127.0.0.2")});
    fleet_of(machines, c.startup);
    run([&]() -> async::Awaitable<void> {
      co_await _sync_network_monitors(machines, true);
      co_await async::sleep_for(80ms);
      // Then, on a loaded machine, as long as it takes for the retry and the status to show.
      Json st;
      const auto end = std::chrono::steady_clock::now() + 30s;
      for (;;) {
        st = co_await status_of("m1");
        // Asks for a stamped status too, so that a slot whose updated_at is still zero does not
        // pass.
        bool shown = st.is_object() && st.value("state", "") == "Disconnected" && st.value("updated_at", 0.0) > 0.0;
        // A failing case also waits for a second driver, because the retry uses a new one. At the
        // deadline the loop ends anyway, and the checks below report what is lacking.
        if ((shown && (!c.expect_connect || made_.size() >= 2)) || std::chrono::steady_clock::now() >= end) break;
        co_await async::sleep_for(5ms);
      }
      EXPECT_EQ(st["connected"], false) << c.what;
      EXPECT_EQ(st["state"], "Disconnected") << c.what;
      EXPECT_GT(st["updated_at"].get<double>(), 0.0) << c.what;
      EXPECT_EQ(!made_.empty(), c.expect_connect) << c.what;
      if (c.expect_connect) {
        EXPECT_GE(made_.size(), 2u) << c.what << ": retried";
        // a driver the monitor made and dropped is closed, never with the stop sequence
        for (auto& d : made_)
          for (auto& how : d->disconnects) EXPECT_EQ(how, "quiet") << c.what;
      }
      // Removes the slot before the next case, which uses the same machine id with another script.
      co_await _sync_network_monitors(Json::array(), true);
    });
  }
}

// A disconnect asked for by the user goes out while the driver is still connected, hence "stop".
// It also holds back auto-connect, although the settings keep it on, until a connection is
// requested again.
TEST_F(Fleet, ManualDisconnectUsesTheStopSequenceAndHoldsOff) {
  Json machines = Json::array({net_machine("m1", "127.0.0.2")});
  fleet_of(machines, true, "m1");
  run([&]() -> async::Awaitable<void> {
    DriverPtr d = co_await fleet_get_active_network_driver(true);
    EXPECT_TRUE(d && d->connected);
    EXPECT_TRUE(co_await fleet_disconnect_active_network_driver());
    auto* sd = static_cast<ScriptedDriver*>(d.get());
    EXPECT_EQ(sd->disconnects, (std::vector<std::string>{"stop"}));
    std::size_t n = made_.size();
    // Three cycle waits of 20 ms, time in which an auto-connecting monitor would have made another
    // driver.
    co_await async::sleep_for(60ms);
    EXPECT_EQ(made_.size(), n);  // no reconnection while disconnected by hand
    Json st = co_await status_of("m1");
    EXPECT_EQ(st["state"], "Disconnected");
    // a connect request clears the flag
    d = co_await fleet_get_active_network_driver(true);
    EXPECT_TRUE(d && d->connected);
  });
}

// Follows one fleet through successive syncs: unchanged, edited, switched off, with a repeated id,
// and with machines that cannot be monitored.
TEST_F(Fleet, SyncTransitionsCloseWithoutStopSequence) {
  Json machines = Json::array({net_machine("m1", "127.0.0.2"), net_machine("m2", "127.0.0.3")});
  fleet_of(machines);
  run([&]() -> async::Awaitable<void> {
    co_await _sync_network_monitors(machines, true);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (made_.size() < 2 && std::chrono::steady_clock::now() < end) co_await async::sleep_for(2ms);
    // The factory fills made_ before connect() is called, so this leaves the monitors a moment to
    // connect.
    co_await async::sleep_for(10ms);
    SlotPtr first = _find_slot("m1");
    // Copied while the slot is still in place, to watch the old task finish after the slot has
    // been replaced.
    async::Task task = first->task;
    // same fingerprint: the slot, its task and driver stay
    co_await _sync_network_monitors(machines, true);
    EXPECT_EQ(_find_slot("m1"), first);
    // the machine's own auto_connect edited: replaced, its driver closed without 0x18
    Json edited = machines;
    edited[0]["auto_connect"] = false;
    // Fetched before the sync, which may take the driver out of the slot. It can be null, so the
    // check below is conditional.
    auto old_driver = std::static_pointer_cast<ScriptedDriver>(first->driver);
    co_await _sync_network_monitors(edited, true);
    EXPECT_NE(_find_slot("m1"), first);
    // The sync only marks the old slot as stopped; its task may end a little later, so the test
    // waits for that separately.
    EXPECT_FALSE(first->running);
    if (old_driver) EXPECT_EQ(old_driver->disconnects, (std::vector<std::string>{"quiet"}));
    end = std::chrono::steady_clock::now() + 30s;
    while (!task.done() && std::chrono::steady_clock::now() < end) co_await async::sleep_for(1ms);
    EXPECT_TRUE(task.done());
    // fleet mode off: every slot goes, drivers closed quietly
    co_await _sync_network_monitors(edited, false);
    EXPECT_TRUE(_network_monitors().empty());
    for (auto& d : made_)
      for (auto& how : d->disconnects) EXPECT_EQ(how, "quiet");
    // duplicate ids: one slot, the later machine's
    Json dup = Json::array({net_machine("m1", "127.0.0.2"), net_machine("m1", "127.0.0.9")});
    co_await _sync_network_monitors(dup, true);
    EXPECT_EQ(_network_monitors().size(), 1u);
    EXPECT_EQ(_find_slot("m1")->fingerprint, _monitor_fingerprint(dup[1]));
    // a serial machine, one without ip, one without id: no slot
    Json others = Json::array({Json{{"id", "s"}, {"connection", {{"type", "serial"}}}}, net_machine("n", ""),
                               net_machine("", "1.2.3.4")});
    co_await _sync_network_monitors(others, true);
    EXPECT_TRUE(_network_monitors().empty());
  });
}

// Once the API holds a connected driver for the same ip and protocol, the monitor copies that
// driver's status and closes its own, so one machine does not keep two links.
TEST_F(Fleet, MirrorsTheApiDriverAndDropsItsOwn) {
  Json machines = Json::array({net_machine("m1", "127.0.0.2")});
  fleet_of(machines);
  auto api_driver = std::make_shared<ScriptedDriver>(Json{{"ip", "127.0.0.2"}, {"protocol", "grblhal"}});
  api_driver->connected = true;
  api_driver->_machine_state = "Hold";
  // Above the range on purpose: the mirrored status must cap it at 100.
  api_driver->_job_progress_pct = 140;
  // Shared with the hooks: the monitors may still ask for the active driver while TearDown
  // stops them, after this body's locals are gone.
  auto active = std::make_shared<DriverPtr>();
  set_network_api(NetworkApi{[active] { return *active; }, [active](DriverPtr d) { *active = d; }});
  run([&]() -> async::Awaitable<void> {
    co_await _sync_network_monitors(machines, true);
    // Deadlines generous for a loaded machine; each wait ends when its condition holds.
    auto end = std::chrono::steady_clock::now() + 30s;
    // Lets the monitor make and poll its own driver first, so that there is one to drop when the
    // API's driver appears.
    while ((made_.empty() || made_[0]->polls < 1) && std::chrono::steady_clock::now() < end)
      co_await async::sleep_for(2ms);
    if (made_.empty()) {
      ADD_FAILURE() << "the monitor made no driver";
      co_return;
    }
    *active = api_driver;
    Json st;
    end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      st = co_await status_of("m1");
      SlotPtr slot = _find_slot("m1");
      // Waits for both effects, the copied state and the emptied slot, since either may show
      // first.
      if ((st["state"] == "Hold" && slot && !slot->driver) || std::chrono::steady_clock::now() >= end) break;
      co_await async::sleep_for(5ms);
    }
    EXPECT_EQ(st["state"], "Hold");
    EXPECT_EQ(st["progress_pct"], 100.0);
    EXPECT_EQ(made_.at(0)->disconnects, (std::vector<std::string>{"quiet"}));
    SlotPtr slot = _find_slot("m1");
    if (!slot) {
      ADD_FAILURE() << "no slot for m1";
      co_return;
    }
    EXPECT_FALSE(slot->driver);
    EXPECT_EQ(api_driver->polls, 0);  // mirrored, never polled
    // the singleton follows the slot: no connected driver there, so null
    *active = api_driver;
    fleet_of(machines, true, "m1");
    EXPECT_EQ(co_await fleet_sync_active_network_singleton(), nullptr);
    // Asks the hook's own variable as well: the sync must clear the API's active driver, not just
    // return null.
    EXPECT_EQ(*active, nullptr);
  });
}

}  // namespace
