// The running program under an address-space limit: a request that needs more memory than
// is left fails with an error, and the program goes on answering.
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/e2e.h"
#include "support/net.h"

namespace {

// The process's address space now, in bytes (VmSize).
std::uint64_t address_space(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  return 0;
}

}  // namespace

// The limit leaves 96 MiB free: a body that declares 200 MiB cannot be held.
TEST(OutOfMemoryE2E, ABodyPastTheMemoryLeftIsRefusedAndTheServerAnswersOn) {
  e2e::Server server;
  ASSERT_EQ(server.get("/health").status, 200);
  const std::uint64_t used = address_space(server.pid());
  ASSERT_GT(used, 0u);
  rlimit lim{used + (96u << 20), used + (96u << 20)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &lim, nullptr), 0);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string reply = testkit::raw_exchange(
        server.port(),
        "POST /api/nesting-sheets HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(200u << 20) + "\r\n\r\n{\"key\": ",
        10);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("{\"error\": \"Out of memory\"}"), std::string::npos) << reply.substr(0, 300);
    EXPECT_EQ(server.get("/health").status, 200);
  }
  // Requests that fit are served as ever.
  e2e::Reply stored = server.post_json("/api/project/session-state", "{\"key\": \"k\", \"value\": [1, 2]}");
  EXPECT_EQ(stored.status, 200) << stored.body;
  std::ifstream log(server.root() / "app.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("A request body could not be held: std::bad_alloc"), std::string::npos) << text.substr(0, 2000);
}
