/*
 * Tests the audit log in two parts: FormatRecord's single JSON line, and the file sink that
 * TslAudit_LogList writes to. Each file test points ZYRD_ROOT at a fresh temporary directory and
 * calls ReopenAuditLog, so the sink leaves any file an earlier test opened; it unsets the variable
 * afterwards. The log lives at var/log/zyrd/audit.log below that root. The tests check its mode,
 * that records written during repeated rotation land whole and once, and that a moved or deleted
 * file is replaced without a reopen.
 */
#include "platform/audit/audit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

TEST(AuditTest, RecordIsOneJsonLineWithTheFixedMembersFirst) {
  TslAudit_Attr attrs[] = {{"opId", "op-7"},
                           {"success", "spoofed"},
                           {"note", "a \"b\"\n\\\x01\t"},
                           {"opId", "op-8"},
                           {"", ""}};
  // 2024-05-01T12:00:00.123Z
  std::string line = Tsl::Audit::FormatRecord(1714564800123456, "api.call", "<ATTEST>",
                                              "com.tarsel.orna.kms.status:get", true, attrs);
  // The microsecond time ending in 123456 appears as .123, so the fraction is cut to milliseconds.
  EXPECT_EQ(line, R"({"time":"2024-05-01T12:00:00.123Z","eventId":"api.call","subject":"<ATTEST>",)"
                  R"("object":"com.tarsel.orna.kms.status:get","success":true,"opId":"op-7",)"
                  R"("note":"a \"b\"\n\\\u0001\t"})"
                  "\n");
}

TEST(AuditTest, FileSinkAppendsToAPrivateAuditLogUnderTheRoot) {
  ZyrdTest::TempDir root;
  setenv("ZYRD_ROOT", root.Path().c_str(), 1);
  Tsl::Audit::ReopenAuditLog();  // away from a file an earlier test left open
  TslAudit_Attr none[] = {{"", ""}};
  EXPECT_TRUE(TslAudit_LogList("api.call", "root", "a:b", true, none));
  EXPECT_TRUE(TslAudit_LogList("api.call", "root", "a:c", false, none));
  unsetenv("ZYRD_ROOT");
  std::string path = root / "var/log/zyrd/audit.log";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The sink creates the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string first, second, third;
  // Two calls give exactly two lines, the failed record included.
  EXPECT_TRUE(std::getline(in, first) && std::getline(in, second));
  EXPECT_FALSE(std::getline(in, third));
  EXPECT_NE(second.find(R"("object":"a:c","success":false)"), std::string::npos);
}

// Records written from several threads while the log is moved away and
// reopened over and over: each lands, whole, in exactly one of the files.
TEST(AuditTest, ReopenUnderConcurrentWritersLosesAndSplitsNoRecord) {
  ZyrdTest::TempDir root;
  setenv("ZYRD_ROOT", root.Path().c_str(), 1);
  Tsl::Audit::ReopenAuditLog();
  const std::string path = root / "var/log/zyrd/audit.log";
  constexpr int kThreads = 4;
  // 4 threads × 3000 records makes 12000 records, all of which must be found across the rotated
  // files.
  constexpr int kRecords = 3000;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &failed] {
      for (int i = 0; i < kRecords; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        TslAudit_Attr attrs[] = {{"n", id.c_str()}, {"", ""}};
        if (!TslAudit_LogList("api.call", "root", "a:b", true, attrs)) ++failed;
      }
    });
  }
  int rotations = 0;
  // 50 rotations 2 ms apart. Each moves the current file aside and reopens, while the writers keep
  // going.
  for (; rotations < 50; ++rotations) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::filesystem::rename(path, path + "." + std::to_string(rotations));
    Tsl::Audit::ReopenAuditLog();
  }
  for (auto& w : writers) w.join();
  unsetenv("ZYRD_ROOT");

  EXPECT_EQ(failed.load(), 0);
  std::multiset<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(root / "var/log/zyrd")) {
    std::istringstream lines(ZyrdTest::ReadFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(R"("n":")");
      // Every line must contain the "n" member and end with '}'. A record that was split or
      // interleaved fails here.
      ASSERT_TRUE(at != std::string::npos && line.back() == '}') << line;
      // Takes the id between the member's opening quote and the closing quote and brace. A line
      // ending in "n":"2-17"} gives 2-17.
      seen.insert(line.substr(at + 5, line.size() - at - 7));
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  for (int t = 0; t < kThreads; ++t) {
    // Samples i = 0, 499, …, 2994, seven per thread. Each must appear exactly once, not lost and
    // not written twice.
    for (int i = 0; i < kRecords; i += 499) {
      EXPECT_EQ(seen.count(std::to_string(t) + "-" + std::to_string(i)), 1u) << t << "-" << i;
    }
  }
}

// Without a reopen, the sink notices within a second that the path names
// another file or none, and writes to a fresh one there.
TEST(AuditTest, FileMovedAwayOrDeletedIsNoticedWithoutAReopen) {
  // The first pass moves the file away, the second deletes it.
  for (bool remove : {false, true}) {
    ZyrdTest::TempDir root;
    setenv("ZYRD_ROOT", root.Path().c_str(), 1);
    Tsl::Audit::ReopenAuditLog();
    const std::string path = root / "var/log/zyrd/audit.log";
    TslAudit_Attr none[] = {{"", ""}};
    ASSERT_TRUE(TslAudit_LogList("api.call", "root", "before", true, none));
    if (remove) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::rename(path, path + ".1");
    }
    // Waits past the one second the sink may take to notice that the path changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(TslAudit_LogList("api.call", "root", "after", true, none));
    unsetenv("ZYRD_ROOT");
    std::string now = ZyrdTest::ReadFile(path);
    EXPECT_NE(now.find(R"("object":"after")"), std::string::npos) << remove;
    // The file now at the path holds only the later record. When the old file was renamed, the
    // later record must not reach it either.
    EXPECT_EQ(now.find(R"("object":"before")"), std::string::npos) << remove;
    if (!remove) {
      EXPECT_EQ(ZyrdTest::ReadFile(path + ".1").find("after"), std::string::npos);
    }
  }
}

}  // namespace
