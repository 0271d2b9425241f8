// The sample logging set-up keeps the log bounded: it rolls over into one
// older copy, each file at most 256 KB (plus the line that crossed it).
#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kCap = 256 * 1024;
constexpr const char* kDeviceLog = "/software/mqtt/nimbusd.log";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogProperties, SampleRollsOverIntoTwoFilesOfAtMost256KB) {
  char pattern[] = "/tmp/nimbusd-log.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The sample with its log moved from the device path into the scratch directory.
  std::string properties = readAll(SAMPLE_PROPERTIES);
  const std::size_t at = properties.find(kDeviceLog);
  ASSERT_NE(at, std::string::npos) << "the sample logs elsewhere than " << kDeviceLog;
  const std::string log = (dir / "nimbusd.log").string();
  properties.replace(at, std::string(kDeviceLog).size(), log);
  std::ofstream(dir / "log4cpp.properties") << properties;

  log4cpp::PropertyConfigurator::configure((dir / "log4cpp.properties").string());
  log4cpp::Category& root = log4cpp::Category::getRoot();
  const std::string line(200, 'x');
  for (int i = 0; i < 8000; i++)
    root << log4cpp::Priority::INFO << "line " << i << " " << line;  // ~1.7 MB
  log4cpp::Category::shutdown();

  std::uintmax_t total = 0;
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() == "log4cpp.properties") continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_TRUE(entry.path() == log || entry.path() == log + ".1");
    EXPECT_LE(entry.file_size(), kCap + 300);
    total += entry.file_size();
    files++;
  }
  EXPECT_EQ(files, 2);
  EXPECT_GT(total, kCap);
  // The newest lines are kept.
  EXPECT_NE(readAll(log).find("line 7999 "), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
