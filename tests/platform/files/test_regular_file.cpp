// Only regular files are read, and no open waits: a pipe, a device behind a link and a
// folder are refused at once, as a missing file is.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "platform/files/regular_file.h"
#include "support/fifo_call.h"
#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::optional<std::string> text;  // what read() gave, or nothing when it threw
  std::string error;                // the filesystem_error's message
  bool stream_ok = false;
  std::string streamed;
};

// Tries both ways in on one path. Only filesystem_error is caught, so another kind of exception
// leaves the call and fails the test.
Outcome read_both(const fs::path& p) {
  Outcome o;
  try {
    o.text = regular_file::read(p);
  } catch (const fs::filesystem_error& e) {
    o.error = e.what();
  }
  regular_file::Stream in(p);
  o.stream_ok = static_cast<bool>(in);
  if (in) o.streamed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return o;
}

TEST(RegularFile, OnlyRegularFilesAreRead) {
  testkit::TempDir dir;
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read.
  std::ofstream(dir / "plain.json", std::ios::binary) << "{\"a\": 1}";
  fs::create_symlink(dir / "plain.json", dir / "link.json");
  // A plain blocking open of a pipe for reading waits until a writer opens it.
  testkit::make_fifo(dir / "pipe.json");
  // /dev/zero has no end, so reading it whole would never finish.
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_directory(dir / "folder.json");
  // Each row sets either text or error, and a null text selects the refusal checks.
  struct Case {
    const char* name;
    const char* text;   // nullptr: refused
    const char* error;  // part of the message when refused
  } cases[] = {
      {"plain.json", "{\"a\": 1}", nullptr},
      {"link.json", "{\"a\": 1}", nullptr},
      {"pipe.json", nullptr, "not a regular file"},
      {"zero.json", nullptr, "not a regular file"},
      {"folder.json", nullptr, "cannot read"},
      {"missing.json", nullptr, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    const Outcome o = testkit::call_past_fifo(dir / "pipe.json", [&] { return read_both(p); });
    if (c.text) {
      EXPECT_EQ(o.text, std::optional<std::string>(c.text));
      EXPECT_TRUE(o.stream_ok);
      EXPECT_EQ(o.streamed, c.text);
    } else {
      EXPECT_EQ(o.text, std::nullopt);
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
      EXPECT_FALSE(o.stream_ok);
    }
  }
}

TEST(RegularFile, StreamSeeks) {
  testkit::TempDir dir;
  std::string text;
  // Letter i is 'a' + i % 26, so the read at 70000 (70000 % 26 = 8) gives "ijk".
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
  std::ofstream(dir / "long.txt", std::ios::binary) << text;
  regular_file::Stream in(dir / "long.txt");
  char got[4] = {};
  ASSERT_TRUE(in.read(got, 3));
  EXPECT_EQ(std::string(got, 3), "abc");
  // The position counts the bytes handed out, whatever was buffered ahead.
  EXPECT_EQ(in.tellg(), 3);
  in.seekg(0, std::ios::end);
  EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(text.size()));
  in.seekg(70000);
  ASSERT_TRUE(in.read(got, 3));
  EXPECT_EQ(std::string(got, 3), text.substr(70000, 3));
  // The last read ended at 70003, so two back is 70001 and the next two letters are "jk".
  in.seekg(-2, std::ios::cur);
  ASSERT_TRUE(in.read(got, 2));
  EXPECT_EQ(std::string(got, 2), text.substr(70001, 2));
}

TEST(RegularFile, CapIsKept) {
  testkit::TempDir dir;
  std::ofstream(dir / "big.txt", std::ios::binary) << std::string(5000, 'x');
  // The cap is inclusive: 5000 bytes fit a cap of 5000 but not one of 4999. A cap of 0 is a real
  // limit, not a sign for none.
  EXPECT_EQ(regular_file::read(dir / "big.txt", 5000).size(), 5000u);
  EXPECT_THROW(regular_file::read(dir / "big.txt", 4999), regular_file::TooLarge);
  EXPECT_THROW(regular_file::read(dir / "big.txt", 0), regular_file::TooLarge);
}

}  // namespace
