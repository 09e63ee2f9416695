/*
 * Runs the blocking FTP store and retrieve calls against a fake server and checks both what the
 * caller gets and which commands the server recorded. Each test starts its own fake, and target()
 * turns its port into the client's settings. The end of a session is checked by waiting, not by
 * reading the log once, since the server may record the last command after the client call has
 * returned. Failed transfers have to surface as net::FtpError.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/ftp/fake_ftp.h"
#include "platform/net/ftp_client.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

net::FtpTarget target(const fake_ftp::FakeFtp& f) {
  net::FtpTarget t;
  t.host = "127.0.0.1";
  t.port = f.port();
  t.timeout = std::chrono::milliseconds(1500);
  return t;
}

bool quit_sent(const fake_ftp::FakeFtp& f) {
  return f.wait_for([](const fake_ftp::FakeFtp& s) {
    auto c = s.commands();
    // Only the last command counts, so a QUIT followed by anything else does not pass. The
    // emptiness test must come first, as back() on an empty list is undefined.
    return !c.empty() && c.back() == "QUIT";
  }, std::chrono::milliseconds(3000));
}

TEST(FtpClient, StoresWholeNameOverControlAddressInBlocks) {
  fake_ftp::FakeFtp f;  // its PASV replies name 127.0.0.77
  std::string data(20000, 'x');
  // A line feed as the last byte of the first 8192-byte block: a text-mode conversion or a split
  // at line ends would show up in the stored file or the block sizes.
  data[8191] = '\n';
  std::vector<std::size_t> blocks;
  net::ftp_store_blocking(target(f), "sub dir/my job.nc", data,
                          [&](std::size_t n) { blocks.push_back(n); });
  EXPECT_EQ(f.file("sub dir/my job.nc"), data);
  // 20000 = 8192 + 8192 + 3616; the last block is handed over short, not padded.
  EXPECT_THAT(blocks, ElementsAre(8192, 8192, 3616));
  auto cmds = f.commands();
  EXPECT_THAT(cmds, Contains("TYPE I"));
  EXPECT_THAT(cmds, Contains("PASV"));
  EXPECT_THAT(cmds, Contains("STOR sub dir/my job.nc"));
  for (const auto& c : cmds) EXPECT_NE(c.rfind("CWD", 0), 0u) << c;
  EXPECT_TRUE(quit_sent(f));
}

TEST(FtpClient, EmptyStoreHandsNoBlock) {
  fake_ftp::FakeFtp f;
  int calls = 0;
  net::ftp_store_blocking(target(f), "empty.nc", "", [&](std::size_t) { ++calls; });
  EXPECT_TRUE(f.has_file("empty.nc"));
  EXPECT_EQ(calls, 0);
}

TEST(FtpClient, RetrievesIntoMemory) {
  fake_ftp::FakeFtp f;
  // The explicit length keeps the bytes behind the embedded zero.
  std::string content("G1 X1\n\0\xff binary", 16);
  f.put_file("job.nc", content);
  EXPECT_EQ(net::ftp_retrieve_blocking(target(f), "job.nc"), content);
  EXPECT_THAT(f.commands(), Contains("RETR job.nc"));
  EXPECT_TRUE(quit_sent(f));
}

TEST(FtpClient, FailuresThrowAndStillQuit) {
  struct Case {
    const char* what;
    fake_ftp::Options opt;
    bool store;
  };
  fake_ftp::Options login;
  login.refuse_login = true;
  fake_ftp::Options after;
  after.refuse_after_store = true;
  const Case cases[] = {
      {"login refused, store", login, true},
      {"login refused, retrieve", login, false},
      {"550 after the data", after, true},
      {"missing file", {}, false},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so commands and files of one case cannot satisfy the checks of the
    // next.
    fake_ftp::FakeFtp f(c.opt);
    if (c.store) {
      EXPECT_THROW(net::ftp_store_blocking(target(f), "a.nc", "G0\n"), net::FtpError) << c.what;
    } else {
      EXPECT_THROW(net::ftp_retrieve_blocking(target(f), "a.nc"), net::FtpError) << c.what;
    }
    EXPECT_TRUE(quit_sent(f)) << c.what;
    // A refused store must leave no file, even when the 550 comes after all the data was sent.
    EXPECT_FALSE(c.store && f.has_file("a.nc")) << c.what;
  }
}

TEST(FtpClient, SilentServerTimesOut) {
  fake_ftp::Options o;
  o.silent = true;
  fake_ftp::FakeFtp f(o);
  auto t = target(f);
  t.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(net::ftp_retrieve_blocking(t, "a.nc"), net::FtpError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FtpClient, RefusesUnsafeNamesBeforeConnecting) {
  fake_ftp::FakeFtp f;
  // Sent as it stands, the CR LF would end the STOR line and make the rest a second command, DELE
  // b.nc.
  EXPECT_THROW(net::ftp_store_blocking(target(f), "a.nc\r\nDELE b.nc", "x"), net::FtpError);
  EXPECT_THROW(net::ftp_retrieve_blocking(target(f), ""), net::FtpError);
  EXPECT_EQ(f.connections(), 0u);
}

}  // namespace
