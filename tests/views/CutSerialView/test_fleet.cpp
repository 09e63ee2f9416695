// Fleet mode: the active machine's own serial link serves, the single connection is left
// alone, and the registry follows the fleet settings.
#include "views/CutSerialView/serial_fixture.h"

using namespace serial_test;

namespace {

// A value the test sets on the loop and a driver's reader reads (it asks the fleet whether its
// machine is the active one before it passes a line on).
template <class T>
class Locked {
 public:
  // Not explicit, so that a member can be initialised with `= true`. A text needs
  // `std::string(...)` there, because a literal would take two conversions.
  Locked(T v) : v_(std::move(v)) {}
  Locked& operator=(T v) {
    std::lock_guard<std::mutex> g(mu_);
    v_ = std::move(v);
    return *this;
  }
  // Returns a copy made under the lock; a reference would let the caller read the value while the
  // loop changes it.
  operator T() const {
    std::lock_guard<std::mutex> g(mu_);
    return v_;
  }

 private:
  // Mutable because reading through the const conversion has to lock as well.
  mutable std::mutex mu_;
  T v_;
};

// Fixture that plays the fleet's settings. The three callbacks installed in `SetUp` answer from
// the members below, so a test switches fleet mode, the active machine or its connection type by
// assigning one of them, and the next request or received line sees it. What the routes write back
// is collected in `stored` and `labels`.
class Fleet : public SerialFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the services are installed on top of it.
    SerialFixture::SetUp();
    csv::FleetServices s;
    s.get_active_machine_connection = [this]() -> std::tuple<Json, Json, Json> {
      // Stands for settings that cannot be read, to show how callers take an exception from the
      // lookup.
      if (throw_lookup) throw std::runtime_error("settings unreadable");
      const std::string id = active_id, kind = type;
      // An empty id gives a null machine, which is how the lookup says that fleet mode has no
      // active machine.
      Json machine = id.empty() ? Json() : Json{{"id", id}, {"connection", {{"type", kind}}}};
      // The cast makes the JSON value a plain boolean out of the locked wrapper.
      return {machine, Json{{"enabled", static_cast<bool>(enabled)}}, Json{{"type", kind}, {"port", ""}, {"baud", 115200}}};
    };
    s.update_active_machine_connection = [this](const std::string& conn_type, const Json& port, const Json& baud) {
      stored.push_back(Json{{"type", conn_type}, {"port", port}, {"baud", baud}});
      // Storing a connection also makes the machine a serial one, as a saved setting would. A
      // connect made while the type is "network" therefore finds a serial machine afterwards.
      type = std::string("serial");
    };
    s.set_runtime_machine_job_label = [this](const Json& key, const Json& label) { labels.push_back({key, label}); };
    csv::set_fleet_services(s);
  }
  Locked<bool> enabled = true;
  Locked<bool> throw_lookup = false;
  Locked<std::string> active_id = std::string("m7");
  Locked<std::string> type = std::string("serial");
  std::vector<Json> stored;
  std::vector<std::pair<Json, Json>> labels;
};

TEST_F(Fleet, NetworkMachineActiveAnswersNotConnectedEverywhere) {
  fake_grbl::FakeGrbl single;
  type = std::string("network");
  run([&]() -> async::Awaitable<void> {
    // Fleet mode is off just for this connect, so that it opens the single connection and not a
    // machine's own.
    enabled = false;
    co_await connect(single);  // the single connection is open...
    enabled = true;
    Reply r = co_await post("/api/serial/send", J({{"line", "G0"}}));
    EXPECT_EQ(r.status, 409);
    r = co_await post("/api/serial/send-raw", J({{"raw", "?"}}));
    EXPECT_EQ(r.status, 409);
    r = co_await post("/api/serial/send-batch", J({{"lines", {"G0"}}}));
    EXPECT_EQ(r.status, 409);
    r = co_await post("/api/serial/run-file", J({{"lines", {"G0"}}}));
    EXPECT_EQ(r.status, 409);
    r = co_await post("/api/serial/cancel-job", J(Json::object()));
    // Cancel and disconnect answer ok although the network machine has no serial link to act on;
    // the refusals above are for requests that would have to write.
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    r = co_await post("/api/serial/disconnect", J(Json::object()));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    EXPECT_TRUE(csv::single().connected());  // ...and stays so
    r = co_await get("/api/serial/state");
    // The reply for a machine without a driver: the usual fields at their resting values, and no
    // `job_label`.
    EXPECT_EQ(r.body, (Json{{"connected", false}, {"port", nullptr}, {"baud", 115200}, {"machine_state", "Unknown"},
                            {"job_running", false}, {"job_paused", false}, {"job_progress_pct", 0.0},
                            {"job_line_current", 0}, {"job_line_total", 0}, {"job_started_ts_ms", 0}}));
    EXPECT_EQ(csv::get_runtime_snapshot(),
              (Json{{"connected", false}, {"machine_state", "Unknown"}, {"job_running", false}, {"job_paused", false}}));
    // None of the requests above may create a driver for the network machine.
    EXPECT_TRUE(csv::_fleet_serial_drivers().empty());
  });
}

TEST_F(Fleet, ConnectStoresTheConnectionAndDrivesTheMachinesOwnPort) {
  fake_grbl::FakeGrbl fake;
  type = std::string("network");
  run([&]() -> async::Awaitable<void> {
    Reply r = co_await connect(fake, 9600);
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"port", fake.device()}, {"baud", 9600}}));
    CO_ASSERT_EQ(stored.size(), 1u);
    // The connection is stored with the cleaned values, the baud as a number, and exactly once.
    EXPECT_EQ(stored[0], (Json{{"type", "serial"}, {"port", fake.device()}, {"baud", 9600}}));
    CO_ASSERT_EQ(csv::_fleet_serial_drivers().size(), 1u);
    auto driver = csv::_fleet_serial_drivers()[0].second;
    EXPECT_EQ(driver->machine_id, "m7");
    EXPECT_TRUE(driver->connected());
    EXPECT_FALSE(csv::single().connected());
    EXPECT_TRUE(co_await eventually([&] { return fake.resets() == 1; }));
    r = co_await connect(fake, 9600);  // already open: no "already", no second reset
    EXPECT_FALSE(r.body.contains("already"));

    r = co_await post("/api/serial/send-raw", J({{"raw", "!"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}}));
    r = co_await post("/api/serial/send-batch", J({{"lines", {"G0 X0", "", "G0 X10"}}}));
    // The empty line counts here: three entries give 3, although two lines reach the wire. The
    // single connection skips such entries in its count.
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"sent", 3}}));
    // The one leading 0x18 also proves that the second connect wrote no reset.
    EXPECT_TRUE(co_await eventually([&] { return fake.received() == std::string("\x18!G0 X0\nG0 X10\n"); }));

    // Its lines reach the stream while it is the active serial machine.
    csv::ensure_response_queue();
    fake.send_line("<Idle|MPos:0,0,0>");
    EXPECT_TRUE(co_await eventually([&] { return driver->_machine_state.get() == "Idle"; }));
    EXPECT_TRUE(co_await eventually([&] { return csv::response_queue()->size() >= 1; }));
    drain_events();
    // Another machine becomes active while the port of m7 stays open. Its reader goes on updating
    // the driver's state, but its lines must no longer reach the shared stream.
    active_id = std::string("m8");
    fake.send_line("<Run|MPos:0,0,0>");
    EXPECT_TRUE(co_await eventually([&] { return driver->_machine_state.get() == "Run"; }));
    // The state changes before a line could show up in the queue, so an unwanted one gets a moment
    // to arrive.
    co_await async::sleep_for(10ms);
    EXPECT_TRUE(drain_events().empty());
    active_id = std::string("m7");
    fake.send_line("<Idle|MPos:0,0,0>");  // "~" not sent: the fake stays held, but reports Idle here

    r = co_await get("/api/serial/state");
    EXPECT_EQ(r.body.size(), 10u);
    EXPECT_FALSE(r.body.contains("job_label"));
    EXPECT_EQ(r.body["connected"], true);
    EXPECT_EQ(r.body["port"], fake.device());
    EXPECT_EQ(r.body["baud"], 9600);
    // The id is trimmed before the lookup. The snapshot has one field more than the state route's
    // 10, and an id without a driver gives no snapshot.
    auto snap = csv::get_fleet_serial_snapshot(" m7 ");
    CO_ASSERT(snap);
    EXPECT_EQ(snap->size(), 11u);
    EXPECT_FALSE(csv::get_fleet_serial_snapshot("m9"));

    r = co_await post("/api/serial/disconnect", J(Json::object()));
    EXPECT_FALSE(driver->connected());
    CO_ASSERT(!labels.empty());
    EXPECT_EQ(labels.back().first, "m7");
    // Disconnecting clears the machine's job label by setting it to null.
    EXPECT_EQ(labels.back().second, nullptr);
  });
}

TEST_F(Fleet, FleetJobRunsOnTheDriverWithItsLabel) {
  fake_grbl::FakeGrbl fake;
  fake_grbl::FakeGrbl other;
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await eventually([&] { return fake.resets() == 1; });
    csv::ensure_response_queue();
    Reply r = co_await post("/api/serial/run-file", J({{"lines", {"G0 X1", "G0 X2"}}, {"tab_name", "Sheet A"}}));
    EXPECT_EQ(r.body, (Json{{"ok", true}, {"total", 2}}));
    auto driver = csv::_fleet_get_driver("m7");
    EXPECT_TRUE(co_await eventually([&] { return !driver->_job_running; }));
    EXPECT_TRUE(co_await eventually([&] {
      // A snapshot leaves the queue as it is, so polling again does not lose markers.
      auto all = csv::response_queue()->snapshot();
      return std::find(all.begin(), all.end(), "[JOB:done]") != all.end();
    }));
    CO_ASSERT(!labels.empty());
    // The first label recorded is the one from the start of the job, filed under the machine's id.
    EXPECT_EQ(labels[0], (std::pair<Json, Json>{"m7", "Sheet A"}));
    EXPECT_EQ(driver->_job_line_current, 2);

    fake.set_silent(true);  // the next job stalls with a full buffer
    Json lines = Json::array();
    // Lines of 6 and 7 bytes with their line feed: 10 × 6 + 9 × 7 = 123, so the feeder gets stuck
    // after 19 of them, since another 7 would pass 127.
    for (int i = 0; i < 100; ++i) lines.push_back("G0 X" + std::to_string(i));
    r = co_await post("/api/serial/run-file", J({{"lines", lines}}));
    // The reply confirms the start only; the feeder goes on in the background, which is why the
    // next requests meet a running job.
    EXPECT_EQ(r.status, 200);
    r = co_await post("/api/serial/run-file", J({{"lines", {"G0"}}}));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Job already running"}}));
    r = co_await connect(other);  // would move the running job to another port
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, (Json{{"error", "Job already running"}}));
    r = co_await post("/api/serial/cancel-job", J(Json::object()));
    EXPECT_TRUE(co_await eventually([&] {
      auto all = csv::response_queue()->snapshot();
      // The "[JOB:done]" of the first job may still be queued, so the test looks for the cancelled
      // marker itself and not for just any end of a job.
      return std::find(all.begin(), all.end(), "[JOB:cancelled]") != all.end();
    }));
  });
}

TEST_F(Fleet, FleetMarkersAppearAsReceivedLinesInTheWireLog) {
  fake_grbl::FakeGrbl fake;
  LogCapture log;
  // The wire log is written only while this source says true, so it is set before connecting;
  // otherwise the reset would be missing from the log.
  csv::set_debug_source([] { return true; });
  run([&]() -> async::Awaitable<void> {
    co_await connect(fake);
    co_await post("/api/serial/run-file", J({{"lines", {"G0 X1"}}}));
    auto driver = csv::_fleet_get_driver("m7");
    EXPECT_TRUE(co_await eventually([&] { return !driver->_job_running; }));
  });
  csv::reset_for_tests();  // no reader logs into the capture after this
  const std::string label = "[WIRE][serial][fleet:m7:" + fake.device() + "]";
  std::string text = log.text();
  // Control bytes are logged as visible escapes: the text contains a backslash and "x18", and the
  // real line feed after it ends the log entry.
  EXPECT_NE(text.find(label + "[TX] \\x18\n"), std::string::npos) << text;
  EXPECT_NE(text.find(label + "[TX] G0 X1\\n\n"), std::string::npos) << text;
  // The feeder makes this marker itself, the controller never sent it; the log shows it as
  // received all the same.
  EXPECT_NE(text.find(label + "[RX] [LINE:1/1]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(label + "[RX] [JOB:done]\n"), std::string::npos) << text;
}

TEST_F(Fleet, DispatchRulesAndRegistry) {
  run([&]() -> async::Awaitable<void> {
    active_id = std::string();
    Reply r = co_await post("/api/serial/connect", J({{"port", "/dev/x"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (Json{{"error", "No active fleet machine configured"}}));
    // The request is refused before anything is written to the settings.
    EXPECT_TRUE(stored.empty());

    for (Json id : {Json(nullptr), Json(""), Json("   ")}) EXPECT_EQ(csv::_fleet_get_driver(id), nullptr);
    auto d = csv::_fleet_get_driver(" m7 ");
    CO_ASSERT(d);
    EXPECT_EQ(d->machine_id, "m7");
    // The same id, trimmed or not, yields the same driver object: it is created at the first
    // request and then kept in the registry.
    EXPECT_EQ(csv::_fleet_get_driver("m7"), d);

    active_id = std::string("m7");
    EXPECT_EQ(csv::_runtime_job_key_for_serial(" m7 "), "m7");
    // Without an id the active machine's is used; with fleet mode off the key is the fixed
    // "single-active".
    EXPECT_EQ(csv::_runtime_job_key_for_serial(nullptr), "m7");
    enabled = false;
    EXPECT_EQ(csv::_runtime_job_key_for_serial(nullptr), "single-active");
    enabled = true;
    throw_lookup = true;  // a failing lookup is fleet mode off
    EXPECT_FALSE(csv::_fleet_active_driver().enabled);
    EXPECT_EQ(csv::_current_fleet_active_serial_machine_id(), "");
    throw_lookup = false;

    // Puts a second driver beside m7, so that the sync below has one to keep and later one to
    // drop.
    csv::_fleet_get_driver("m8");
    // Sync keeps serial machines (any case, missing type, connection not a mapping) and never adds.
    Json machines = {{{"id", "m7"}, {"connection", {{"type", "SERIAL"}}}},
                     {{"id", "m8"}, {"connection", "odd"}},
                     {{"id", "m9"}},
                     "not a machine"};
    co_await csv::sync_fleet_serial_drivers(machines, true);
    // m7 and m8 stay, and m9 gets no driver although it counts as serial: the sync only removes,
    // and drivers come from `_fleet_get_driver`.
    EXPECT_EQ(csv::_fleet_serial_drivers().size(), 2u);
    machines[1]["connection"] = Json{{"type", "network"}};
    co_await csv::sync_fleet_serial_drivers(machines, true);
    // Once its type is "network", m8 is dropped while m7 stays.
    CO_ASSERT_EQ(csv::_fleet_serial_drivers().size(), 1u);
    EXPECT_EQ(csv::_fleet_serial_drivers()[0].first, "m7");
    // The same list with fleet mode off empties the registry, serial machines included.
    co_await csv::sync_fleet_serial_drivers(machines, false);
    EXPECT_TRUE(csv::_fleet_serial_drivers().empty());
    // A driver without a predicate publishes every line.
    csv::_SerialFleetDriver plain("x");
    EXPECT_TRUE(plain._should_publish());
  });
}

}  // namespace
