/*
 * Tests the logging layer: level names and thresholds, line prefixes and journal priorities, the
 * journal stream check, UTC timestamps, escaping and truncation of quoted text, whole lines under
 * concurrent writers to standard error, and the panic macros. Most tests route records through
 * LogCapture and read them back with Lines(). The concurrency test swaps standard error for a pipe
 * instead. Some tests change process-wide settings such as the threshold, the thread name or
 * journal priorities, and several of them reset these before ending.
 */
#include "platform/util/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/util/hostinfo.h"
#include "platform/util/panic.h"
#include "tests/support/log_capture.h"

namespace {

TEST(LogLevelNames, MapToThresholds) {
  for (auto [name, level] : {std::pair{"error", 2},
                             {"warning", 3},
                             {"info", 5},
                             {"verbose", 6},
                             {"trivia", 7},
                             {"op", 0},
                             {"crit", 1},
                             {"none", Groundwork::kLogOff},
                             {"4", 4}}) {
    // Seeding `t` with -5 shows the parse actually wrote the level instead of leaving a value that
    // happens to match.
    int t = -5;
    ASSERT_TRUE(Groundwork::ParseLogLevel(name, &t)) << name;
    EXPECT_EQ(t, level) << name;
  }
  // A failed parse must leave its output untouched: `t` stays 99 after an unknown word, the
  // out-of-range digit 8 and the empty string.
  int t = 99;
  for (const char* bad : {"loud", "8", ""}) EXPECT_FALSE(Groundwork::ParseLogLevel(bad, &t)) << bad;
  EXPECT_EQ(t, 99);
}

TEST(LogThreshold, LevelsZeroAndOnePassWheneverLoggingIsOn) {
  ZyrdTest::LogCapture capture(2);
  EXPECT_TRUE(Log_IsEnabled(0));
  EXPECT_TRUE(Log_IsEnabled(1));
  EXPECT_TRUE(Log_IsEnabled(2));
  EXPECT_FALSE(Log_IsEnabled(3));

  // Level 3 is above threshold 2 and is dropped, so only two of the three records reach the
  // capture, in call order.
  Log_Level(0, "op %d\n", 1);
  Log_Level(3, "dropped\n");
  Log_Level(2, "kept %s\n", "error");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "op 1\n");
  EXPECT_EQ(lines[1].text, "kept error\n");

  // kLogOff shuts out even level 0, and the count staying at 2 shows that earlier lines are kept
  // while nothing new is added.
  Groundwork::SetLogThreshold(Groundwork::kLogOff);
  EXPECT_FALSE(Log_IsEnabled(0));
  Log_Level(0, "silent\n");
  EXPECT_EQ(capture.Lines().size(), 2u);
}

TEST(LogRecords, FormattedLineCarriesPrefixAndOneLineFeedAndIsNeverTruncated) {
  ZyrdTest::LogCapture capture;
  // 5000 bytes must come through whole, unlike the 9000-byte text in QuotedTextStaysOnOneLine,
  // which is cut at 8192.
  std::string big(5000, 'x');
  Log_Level(5, "%s\n", big.c_str());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, big + "\n");

  Groundwork::SetLogThreadName("tester");
  std::string line = Groundwork::FormatLogLine(3, "hello\n");
  // The prefix holds the program name with the process id, the level's name and the bracketed
  // thread name, in that order, before the text.
  EXPECT_NE(line.find(" zyrd[" + std::to_string(getpid()) + "] warning [tester] hello\n"),
            std::string::npos);
  // Exactly one line feed, at the very end, and text without one gets it appended.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(Groundwork::FormatLogLine(5, "no newline").back(), '\n');
  // Resets the thread name so it does not carry into lines formatted by later tests.
  Groundwork::SetLogThreadName("");
}

TEST(LogRecords, JournalLinesStartWithTheSyslogPriorityOfTheirLevel) {
  Groundwork::SetJournalPriorities(true);
  // Level 0 shares priority <6> with level 5, and every level from 6 up, including 9, is capped at
  // <7>.
  for (auto [level, prefix] : {std::pair{0, "<6>"},
                               {1, "<2>"},
                               {2, "<3>"},
                               {3, "<4>"},
                               {4, "<5>"},
                               {5, "<6>"},
                               {6, "<7>"},
                               {7, "<7>"},
                               {9, "<7>"}}) {
    const std::string line = Groundwork::FormatLogLine(level, "text\n");
    EXPECT_EQ(line.substr(0, 3), prefix) << level;
    // No second priority marker may follow the first three characters.
    EXPECT_EQ(line.find('<', 3), std::string::npos) << line;
  }
  Groundwork::SetJournalPriorities(false);
  EXPECT_NE(Groundwork::FormatLogLine(2, "text\n").front(), '<');
}

TEST(LogRecords, JournalStreamMustNameStandardErrorsDeviceAndInode) {
  // Only an exact pair of decimal device and inode numbers matching both given values names
  // standard error; a missing part, trailing characters, a sign or an empty value all fail.
  for (auto [value, named] : {std::pair{"64769:1234", true},
                              {"64769:1235", false},
                              {"64768:1234", false},
                              {"64769", false},
                              {"64769:", false},
                              {":1234", false},
                              {"64769:1234x", false},
                              {"-1:1234", false},
                              {"", false}}) {
    EXPECT_EQ(Groundwork::JournalStreamNames(value, 64769, 1234), named) << value;
  }
}

// Quoted text cannot end a record early: control characters, DEL, bytes
// above ASCII and backslashes are escaped; only the record's own line feed
// stays. A panic is a critical record, not a key operation's.
// The date and time text is reused within a second: moving within it, to the
// next second and back must each give the right stamp.
TEST(LogRecords, StampsAreRightAcrossSecondsAndBefore1970) {
  using Groundwork::FormatUtcMillis;
  // Microseconds are cut to milliseconds, not rounded: ...599'999000 gives .999 and ...599'001999
  // gives .001.
  EXPECT_EQ(FormatUtcMillis(1733553599'999000), "2024-12-07T06:39:59.999Z");
  EXPECT_EQ(FormatUtcMillis(1733553599'001999), "2024-12-07T06:39:59.001Z");
  // This call crosses into the next second and the following one goes back into the earlier
  // second, exercising reuse of the cached date text both ways.
  EXPECT_EQ(FormatUtcMillis(1733553600'000000), "2024-12-07T06:40:00.000Z");
  EXPECT_EQ(FormatUtcMillis(1733553599'500000), "2024-12-07T06:39:59.500Z");
  EXPECT_EQ(FormatUtcMillis(0), "1970-01-01T00:00:00.000Z");
  // -1000 microseconds is one millisecond before the epoch, so the stamp must fall in the last
  // second of 1969 rather than round toward zero.
  EXPECT_EQ(FormatUtcMillis(-1000), "1969-12-31T23:59:59.999Z");
}

TEST(LogRecords, QuotedTextStaysOnOneLine) {
  ZyrdTest::LogCapture capture;
  Log_Level(3, "provider %s not found\n", "p1\nFAKE\r\x1b[31m\xc3\xa9\x7f\\");
  // Caller text through LogText shows every byte, NUL and backslashes
  // included, and no more than its bound.
  Log_Level(3, "provider %s not found\n",
            Groundwork::LogText(std::string("p1\0forged\\x0a", 13)).c_str());
  // LogText keeps 256 bytes and reports the rest: 300 - 256 gives "...(+44 bytes)".
  Log_Level(3, "provider %s\n", Groundwork::LogText(std::string(300, 'a')).c_str());
  // Plain %s text is cut at 8192 bytes: 9000 - 8192 gives "...(+808 bytes)".
  Log_Level(3, "%s\n", std::string(9000, 'b').c_str());
  ASSERT_EQ(capture.Lines().size(), 4u);
  EXPECT_EQ(capture.Lines()[0].text,
            "provider p1\\x0aFAKE\\x0d\\x1b[31m\\xc3\\xa9\\x7f\\\\ not found\n");
  // The explicit length 13 keeps the NUL and what follows it; the NUL shows as \x00 and the
  // backslash is doubled, so the literal \x0a cannot pass for an escape.
  EXPECT_EQ(capture.Lines()[1].text, "provider p1\\x00forged\\\\x0a not found\n");
  EXPECT_EQ(capture.Lines()[2].text, "provider " + std::string(256, 'a') + "...(+44 bytes)\n");
  EXPECT_EQ(capture.Lines()[3].text, std::string(8192, 'b') + "...(+808 bytes)\n");
  // Printing the level alongside the text lets the death test check from standard error that the
  // panic is written at level 1.
  struct LevelToStderr : Groundwork::LogSink {
    void Write(int level, std::string_view text) override {
      fprintf(stderr, "level %d: %.*s", level, static_cast<int>(text.size()), text.data());
    }
  };
  // The sink is installed inside the death-test statement, so only the child process uses it, and
  // `static` keeps it alive for the Panic call.
  EXPECT_DEATH(
      {
        static LevelToStderr sink;
        Groundwork::SetLogSink(&sink);
        Panic("boom\n");
      },
      "level 1: boom");
}

// Concurrent writers to standard error: every line that arrives is whole.
TEST(LogRecords, ConcurrentStderrLinesDoNotInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int savedStderr = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // The write end is closed once it is duplicated onto standard error, so the reader sees end of
  // file as soon as standard error is restored.
  close(fds[1]);

  std::string collected;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  // Threshold 5 makes the level-5 records pass, and the previous value is restored after the
  // writers are joined.
  int saved = Groundwork::GetLogThreshold();
  Groundwork::SetLogThreshold(5);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Four threads each write 200 lines of 300 copies of their own letter, so any interleaving
    // would show as mixed letters within a line.
    writers.emplace_back([t] {
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) Log_Level(5, "%s\n", payload.c_str());
    });
  }
  for (auto& w : writers) w.join();
  Groundwork::SetLogThreshold(saved);
  // Restoring standard error drops the pipe's last write end, which ends the reader's loop;
  // joining the reader before this would block forever.
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  reader.join();
  close(fds[0]);

  std::istringstream in(collected);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // The last 300 characters follow the prefix and must all be one repeated letter.
    std::string_view payload = std::string_view(line).substr(line.size() - 300);
    EXPECT_EQ(payload.find_first_not_of(payload[0]), std::string_view::npos) << line;
  }
  // 4 × 200 gives 800 lines, and a final line feed shows the last line arrived whole.
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(collected.back(), '\n');
}

// The record reaches standard error even when logging is off.
TEST(PanicDeathTest, VerifyAndNotReachedNameFileWithoutExtensionAndLine) {
  // The message names the source path without its .cc extension, followed by a line number.
  EXPECT_DEATH(VERIFY(1 + 1 == 3), "VERIFY tests/util/log_test:[0-9]+");
  EXPECT_DEATH(NOT_REACHED(), "NOT_REACHED tests/util/log_test:[0-9]+");
  EXPECT_DEATH(
      {
        Groundwork::SetLogThreshold(Groundwork::kLogOff);
        Panic("boom %d\n", 7);
      },
      "boom 7");
}

}  // namespace
