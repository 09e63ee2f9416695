// The port layer against a pseudo-terminal: raw 8N1 set-up, refusals, line reads with a
// time-out, close waking a blocked reader, and the port list from a fake /sys tree.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/serial/serial.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Pty {
  int master = -1, slave = -1;
  std::string name;
  Pty() {
    char n[256];
    termios tio{};
    // Raw from the start: no echo and no line feed translation. No speed is set here, so the 9600
    // read back in the first test comes from open().
    cfmakeraw(&tio);
    // EXPECT, since ASSERT returns from the function and does not compile in a constructor.
    EXPECT_EQ(openpty(&master, &slave, n, &tio, nullptr), 0);
    name = n;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void send(const std::string& s) const { EXPECT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  // Blocks until n bytes have come. A failed read ends it early, and the short text then fails the
  // caller's comparison.
  std::string take(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(master, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }
};

TEST(SerialPort, OpensRawAtTheBaudRate) {
  Pty pty;
  auto port = serial::SerialPort::open(pty.name, 9600, 20ms);
  EXPECT_TRUE(port->is_open());
  termios tio{};
  ASSERT_EQ(tcgetattr(pty.slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, unsigned(CS8));
  EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF));
  EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));
  // Output translation would show here: with "\n" sent as "\r\n" the first seven bytes would be
  // "G0 X1\r\n", without the \x18.
  port->write(std::string("G0 X1\n\x18", 7));
  EXPECT_EQ(pty.take(7), std::string("G0 X1\n\x18", 7));
}

TEST(SerialPort, RefusesWhatIsNotATerminal) {
  fs::path f = fs::temp_directory_path() / ("tv-serial-file-" + std::to_string(::getpid()));
  std::ofstream(f) << "x";
  for (std::string dev : {f.string(), std::string("/dev/null")}) {
    try {
      serial::SerialPort::open(dev, 115200);
      ADD_FAILURE() << dev;
    } catch (const serial::SerialError& e) {
      EXPECT_NE(std::string(e.what()).find("not a terminal"), std::string::npos) << e.what();
    }
  }
  fs::remove(f);
  EXPECT_THROW(serial::SerialPort::open("/dev/tv-no-such-port", 115200), serial::SerialError);
  Pty pty;
  // The device is a working terminal, so the refusal is due to the rate.
  EXPECT_THROW(serial::SerialPort::open(pty.name, 12345), serial::SerialError);
}

TEST(SerialPort, ReadsLinesAndPartsBeforeTheTimeOut) {
  Pty pty;
  auto port = serial::SerialPort::open(pty.name, 115200, 20ms);
  EXPECT_EQ(port->readline(), "");  // nothing within the time-out
  // Two lines and a part in one write: what follows the first line feed must be kept for the next
  // calls.
  pty.send("ok\r\nerror:2\r\n<Id");
  EXPECT_EQ(port->readline(), "ok\r\n");
  EXPECT_EQ(port->readline(), "error:2\r\n");
  EXPECT_EQ(port->readline(), "<Id");  // a part, once the time-out passed
  pty.send("le>\n");
  EXPECT_EQ(port->readline(), "le>\n");
}

// A line whose bytes arrive on both sides of the call's time-out, with a gap far shorter than
// the time-out, comes back whole: split, an "ok" would be lost and its booking never freed.
TEST(SerialPort, ALineStraddlingTheTimeOutIsNotSplit) {
  Pty pty;
  auto port = serial::SerialPort::open(pty.name, 115200, 200ms);
  std::thread writer([&] {
    // The "o" comes at about 150 ms, inside the first 200 ms call, and the rest at 250 ms: after
    // that call's limit, yet 100 ms after the latest byte. Once a line has begun, readline has to
    // wait on from its last byte.
    std::this_thread::sleep_for(150ms);
    pty.send("o");
    std::this_thread::sleep_for(100ms);
    pty.send("k\r\n");
  });
  std::vector<std::string> got;
  // Empty results are skipped, because on a slow machine the first call may end before the "o". A
  // split line would leave {"o", "k\r\n"} in got and fail the comparison. Ten calls at most, so
  // the loop ends even if no line feed comes.
  for (int i = 0; i < 10 && (got.empty() || got.back().find('\n') == std::string::npos); ++i) {
    std::string part = port->readline();
    if (!part.empty()) got.push_back(part);
  }
  writer.join();
  EXPECT_EQ(got, std::vector<std::string>{"ok\r\n"});
}

// Bytes that keep coming without a line feed are handed on in pieces of at most the longest
// line, never held whole while they come.
TEST(SerialPort, BytesWithoutALineFeedComeInBoundedPieces) {
  Pty pty;
  auto port = serial::SerialPort::open(pty.name, 115200, 200ms);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(512, 'x');
    // The writer gives up at 16 times the longest line, twice what the reader wants. Its 1 ms
    // pauses are far below the 200 ms time-out, so pieces are cut by length and not by silence.
    for (size_t sent = 0; !stop && sent < 16 * serial::SerialPort::kMaxLine; sent += chunk.size()) {
      pty.send(chunk);
      std::this_thread::sleep_for(1ms);
    }
  });
  size_t got = 0, longest = 0;
  for (int i = 0; i < 1000 && got < 8 * serial::SerialPort::kMaxLine; ++i) {
    const std::string piece = port->readline();
    got += piece.size();
    longest = std::max(longest, piece.size());
  }
  stop = true;
  writer.join();
  EXPECT_GE(got, 8 * serial::SerialPort::kMaxLine);
  // Equality shows both that no piece was longer and that the bound was really reached.
  EXPECT_EQ(longest, serial::SerialPort::kMaxLine);
}

TEST(SerialPort, CloseWakesABlockedReaderAndLaterCallsFail) {
  Pty pty;
  auto port = serial::SerialPort::open(pty.name, 115200, std::chrono::milliseconds(60000));
  std::atomic<bool> threw{false};
  std::thread reader([&] {
    try {
      port->readline();
    } catch (const serial::SerialError&) {
      threw = true;
    }
  });
  // Gives the reader time to block inside readline, the state that close() has to end.
  std::this_thread::sleep_for(20ms);
  port->close();
  reader.join();  // ends at once, long before the minute
  EXPECT_TRUE(threw);
  EXPECT_FALSE(port->is_open());
  EXPECT_THROW(port->write("x"), serial::SerialError);
  port->close();  // idempotent
}

TEST(SerialPort, ReadFailsWhenTheDeviceGoesAway) {
  auto pty = std::make_unique<Pty>();
  auto port = serial::SerialPort::open(pty->name, 115200, 1000ms);
  // Closes both ends, which hangs up the port. The read must then throw: an empty string would
  // look like a quiet line.
  pty.reset();
  EXPECT_THROW(port->readline(), serial::SerialError);
  EXPECT_THROW(port->write("x"), serial::SerialError);
}

TEST(SerialPorts, ListedFromTheSysTree) {
  fs::path root = fs::temp_directory_path() / ("tv-sys-tty-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path devices = root / "devices";
  // Lays out one tty as /sys does: class/<tty>/device links to the device folder, whose subsystem
  // link ends in the bus name. Each call needs a devdir of its own, since creating the same link
  // twice throws.
  auto mk = [&](const std::string& tty, const std::string& devdir, const std::string& bus) {
    fs::create_directories(devices / devdir);
    fs::create_directories(root / "bus" / bus);
    fs::create_directory_symlink(root / "bus" / bus, devices / devdir / "subsystem");
    fs::create_directories(root / "class" / tty);
    fs::create_directory_symlink(devices / devdir, root / "class" / tty / "device");
  };
  mk("ttyUSB0", "usb1/1-1/1-1:1.0", "usb-serial");
  // The product file lies one level above the linked folder 1-1:1.0, so the description has to be
  // looked up in a parent. Its line feed must not reach the result.
  std::ofstream(devices / "usb1/1-1/product") << "FT232R USB UART\n";
  mk("ttyACM0", "usb2/2-1/2-1:1.0", "usb");
  mk("ttyS0", "serial8250", "platform");
  fs::create_directories(root / "class" / "tty0");  // a console, no device link
  auto ports = serial::list_ports((root / "class").string());
  std::map<std::string, std::string> got;
  for (const auto& p : ports) got[p.device] = p.description;
  // ttyS0 is left out although it has a device link, as its bus is "platform". ttyACM0 has no
  // product file and is still listed, with an empty description.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/dev/ttyACM0", ""}, {"/dev/ttyUSB0", "FT232R USB UART"}}));
  fs::remove_all(root);
  EXPECT_TRUE(serial::list_ports("/nonexistent-tv").empty());
}

}  // namespace
