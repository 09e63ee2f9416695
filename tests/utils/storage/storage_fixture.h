/*
 * Makes a uniquely named folder before each test and deletes it afterwards with what the test
 * wrote, so tests do not see each other's files.
 */
#pragma once
// A fresh storage folder per test, published as STORAGE_PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/tv-storage-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("STORAGE_PATH", root.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing.
    fs::remove_all(root, ec);
    unsetenv("STORAGE_PATH");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // Looks at dir itself and not at its subfolders.
  static int count_tmp(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tmp") ++n;
    return n;
  }
};
