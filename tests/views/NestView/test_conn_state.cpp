// The connection record of the workflow pages: how the context's transport, protocol, port
// and baud become the seven keys the pages read.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/async/async.h"
#include "views/NestView/NestView.h"

using namespace views::NestView;

namespace {

// Runs _conn_state_for_template to its end with the given context behind the connection_context
// hook and returns the record it makes. The string "fail" stands for no context: the hook throws
// on it instead of returning.
Json conn_state_of(const Json& context) {
  PageServices s;
  // The coroutine reads its captured context through the closure, so the closure must live until
  // the coroutine ends; s does, as the value is there before this function returns.
  s.connection_context = [context]() -> http::Awaitable<Json> {
    if (context.is_string() && context == "fail") throw std::runtime_error("no context");
    co_return context;
  };
  return async::run_main_value(_conn_state_for_template(s));
}

// The fixed conn_text "X" shows in the expected records that a given text is passed on unchanged.
Json machine(const Json& connection, const Json& connected = true) {
  return Json{{"active_machine", {{"connected", connected}, {"connection", connection}}}, {"conn_text", "X"}};
}

// Holds all seven keys, so comparing with it also catches a missing or additional key. The port is
// Json because it may be null.
Json record(const std::string& transport, bool connected, const std::string& ip, const std::string& protocol,
            const Json& port, int64_t baud, const std::string& text) {
  return Json{{"transport", transport}, {"connected", connected}, {"ip", ip}, {"protocol", protocol},
              {"port", port},           {"baud", baud},           {"conn_text", text}};
}

// Each row compares a whole record, so it also pins the fields its rule leaves alone. For the
// baud, "57600" gives 57600 and 9600.9 gives 9600, while "fast" and 0 both give the default
// 115200.
TEST(ConnState, TransportProtocolAndBaudRules) {
  struct Case {
    const char* what;
    Json context;
    Json expected;
  };
  const Case cases[] = {
      {"network keeps the protocol's case; port and baud stay at their defaults",
       machine({{"type", " Network "}, {"ip", " 192.0.2.7 "}, {"protocol", "FluidNC"}, {"port", "/dev/x"}, {"baud", 9600}}),
       record("network", true, "192.0.2.7", "FluidNC", nullptr, 115200, "X")},
      {"a protocol of blanks is grblhal",
       machine({{"type", "network"}, {"protocol", "   "}}), record("network", true, "", "grblhal", nullptr, 115200, "X")},
      {"an unknown type is serial; ip and protocol stay at their defaults",
       machine({{"type", "usb"}, {"ip", "192.0.2.7"}, {"protocol", "FluidNC"}, {"port", " /dev/ttyUSB0 "}, {"baud", "57600"}}),
       record("serial", true, "", "grblhal", "/dev/ttyUSB0", 57600, "X")},
      {"no type: the context's transport",
       Json{{"active_machine", nullptr}, {"transport", "NETWORK"}, {"connected", true}, {"conn_text", ""}},
       record("network", true, "", "grblhal", nullptr, 115200, "Not connected")},
      {"a port of blanks is null", machine({{"type", "serial"}, {"port", "  "}}),
       record("serial", true, "", "grblhal", nullptr, 115200, "X")},
      {"a baud that is no whole number", machine({{"baud", "fast"}}), record("serial", true, "", "grblhal", nullptr, 115200, "X")},
      {"a baud of 0", machine({{"baud", 0}}), record("serial", true, "", "grblhal", nullptr, 115200, "X")},
      {"a baud with a fraction is cut", machine({{"baud", 9600.9}}), record("serial", true, "", "grblhal", nullptr, 9600, "X")},
      {"the machine's own connected wins over the context's",
       Json{{"active_machine", {{"connected", false}}}, {"connected", true}, {"conn_text", "X"}},
       record("serial", false, "", "grblhal", nullptr, 115200, "X")},
      {"without the machine's key the context's connected counts",
       Json{{"active_machine", Json::object()}, {"connected", 1}, {"conn_text", "X"}},
       record("serial", true, "", "grblhal", nullptr, 115200, "X")},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the text names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(conn_state_of(c.context), c.expected) << c.what;
}

// Covers a hook that throws, an array and a null.
TEST(ConnState, AFailingOrOddContextGivesTheFallback) {
  for (const Json& ctx : {Json("fail"), Json::array({1}), Json(nullptr)})
    EXPECT_EQ(conn_state_of(ctx), conn_state_fallback()) << ctx.dump();
  // The loop shows only that the results equal the fallback; this pins the fallback's own values.
  EXPECT_EQ(conn_state_fallback(), record("serial", false, "", "grblhal", nullptr, 115200, "Not connected"));
}

}  // namespace
