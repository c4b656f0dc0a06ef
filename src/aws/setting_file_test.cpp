// Files named by settings: regular files only, read whole within a bound.
#include "aws/setting_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace aws {
namespace {

namespace fs = std::filesystem;

class SettingFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX part of the template in place, and dir_ keeps the resulting
  // directory, so each test gets a fresh one.
  void SetUp() override {
    char pattern[] = "/tmp/setting_file_test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  // The temporary ofstream is destroyed at the end of the statement, so the text is flushed and
  // the file closed before its path is returned.
  std::string file(const char* name, const std::string& text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }

  fs::path dir_;
};

// A file of exactly `limit` bytes passes, because the bound rejects only sizes above it. An empty
// file skips the size check and stops at the first read.
TEST_F(SettingFileTest, RegularFilesWithinTheBound) {
  EXPECT_EQ(read_setting_file(file("small", "abc"), 16).value(), "abc");
  EXPECT_EQ(read_setting_file(file("empty", ""), 16).value(), "");
  EXPECT_EQ(read_setting_file(file("exact", std::string(16, 'x')), 16).value(),
            std::string(16, 'x'));
}

// Each case fails at a different check. The sparse file fails the fstat size check before any
// read, and the FIFO opens at once because of O_NONBLOCK and is then refused by type. The
// directory passes the type check and fails only when read.
TEST_F(SettingFileTest, EverythingElseFailsAtItsStep) {
  const std::string big = file("big", "");
  fs::resize_file(big, kSettingFileLimit + 1);  // sparse: takes no room
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening must not wait
  struct Case {
    std::string path;
    std::size_t limit;
    FileError::Step step;
    std::string reason;
  } cases[] = {
      {path("missing"), kSettingFileLimit, FileError::Step::Open, "No such file or directory"},
      {fifo, kSettingFileLimit, FileError::Step::Open, "not a regular file"},
      {"/dev/zero", kSettingFileLimit, FileError::Step::Open, "not a regular file"},
      {"/dev/null", kSettingFileLimit, FileError::Step::Open, "not a regular file"},
      {dir_.string(), kSettingFileLimit, FileError::Step::Read, "Is a directory"},
      {big, kSettingFileLimit, FileError::Step::Read, "file too large"},
      {file("token", std::string(kTokenFileLimit + 1, 't')), kTokenFileLimit, FileError::Step::Read,
       "file too large"},
      // A file that reports no size is bounded while it is read.
      {"/proc/self/status", 16, FileError::Step::Read, "file too large"},
  };
  // The expected text is rebuilt from the step, the path and the reason, so this checks both parts
  // of the format "open|read <path>: <reason>".
  for (const auto& c : cases) {
    auto read = read_setting_file(c.path, c.limit);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error()->step(), c.step) << c.path;
    EXPECT_EQ(read.error()->text(),
              (c.step == FileError::Step::Open ? "open " : "read ") + c.path + ": " + c.reason);
  }
}

}  // namespace
}  // namespace aws
