#include "platform/ssl/firewall_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace {

using Kestrel::Common::FirewallUtils::AddOrRemoveServer;
using Kestrel::Common::FirewallUtils::SetCommand;

class FirewallUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ZYRD_ROOT", root_.Path().c_str(), 1); }
  void TearDown() override {
    SetCommand("");
    unsetenv("ZYRD_ROOT");
  }

  std::string File() const { return root_ / "var/lib/zyrd/firewall/rs"; }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(stat(File().c_str(), &st), 0);
    return st;
  }

  ZyrdTest::TempDir root_;
  ZyrdTest::LogCapture log_;
};

TEST_F(FirewallUtilsTest, KeepsASortedSetAndLeavesTheFileAloneWhenNothingChanges) {
  EXPECT_TRUE(AddOrRemoveServer("rs", false, "absent"));  // no file yet
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "b.example"));
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "::1"));
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "a.example"));
  EXPECT_EQ(ZyrdTest::ReadFile(File()), "::1\na.example\nb.example\n");
  EXPECT_EQ(Stat().st_mode & 07777, 0644u);

  const ino_t inode = Stat().st_ino;
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "a.example"));
  EXPECT_TRUE(AddOrRemoveServer("rs", false, "c.example"));
  EXPECT_EQ(Stat().st_ino, inode);  // not rewritten

  EXPECT_TRUE(AddOrRemoveServer("rs", false, "a.example"));
  EXPECT_EQ(ZyrdTest::ReadFile(File()), "::1\nb.example\n");
  EXPECT_NE(Stat().st_ino, inode);  // replaced, not written in place
}

TEST_F(FirewallUtilsTest, TakesOnlyHostNamesAndRefusesFilesItCannotWrite) {
  std::filesystem::create_directories(root_ / "var/lib/zyrd");
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  for (const std::string& host : {std::string(""),
                                  std::string("a b"),
                                  std::string("a\nb.example"),
                                  std::string("tab\t"),
                                  std::string("\x80x"),
                                  std::string("nul\0.example", 12),
                                  std::string("0.0.0.0/0"),
                                  std::string("0.0.0.0"),
                                  std::string("::"),
                                  std::string("--flush"),
                                  std::string("-a.example"),
                                  std::string("a-.example"),
                                  std::string("a..example"),
                                  std::string("a.example."),
                                  std::string("under_score.example"),
                                  std::string("10.1"),
                                  std::string("1.2.3.4.5"),
                                  std::string("7"),
                                  std::string("[::1]"),
                                  std::string("fe80::1%eth0"),
                                  std::string(64, 'a') + ".example",
                                  longest + "d",
                                  std::string(1 << 20, 'a')}) {
    EXPECT_FALSE(AddOrRemoveServer("rs", true, host)) << host.substr(0, 80);
  }
  EXPECT_FALSE(AddOrRemoveServer("../escape", true, "a"));
  EXPECT_FALSE(AddOrRemoveServer("..", true, "a"));

  // A file where the directory belongs: nothing can be written.
  std::ofstream(root_ / "var/lib/zyrd/firewall") << "in the way";
  EXPECT_FALSE(AddOrRemoveServer("rs", true, "b"));
  EXPECT_EQ(log_.Count("Firewall ruleset rs: "), 1u);
  std::filesystem::remove(root_ / "var/lib/zyrd/firewall");
  for (const std::string& host :
       {std::string("kms-1.Example.ORG"), std::string("localhost"), std::string("10.0.0.7"),
        std::string("2001:db8::5"), std::string("3com.example"), longest}) {
    EXPECT_TRUE(AddOrRemoveServer("rs", true, host)) << host;
  }
}

// The ruleset is read without following a link, and only its host names are
// taken from it: a link planted there would copy what it points to into a
// file any user reads (and into the firewall).
TEST_F(FirewallUtilsTest, ALinkOrAForeignLineIsNeverTakenIn) {
  std::filesystem::create_directories(root_ / "var/lib/zyrd/firewall");
  const std::string secret = root_ / "secret";
  std::ofstream(secret) << "root:hash:0:0\n";
  std::filesystem::permissions(secret, std::filesystem::perms(0600));
  std::filesystem::create_symlink(secret, File());
  EXPECT_FALSE(AddOrRemoveServer("rs", true, "a.example"));
  EXPECT_TRUE(std::filesystem::is_symlink(File()));
  EXPECT_EQ(ZyrdTest::ReadFile(secret), "root:hash:0:0\n");

  std::filesystem::remove(File());
  std::ofstream(File()) << "ok.example\n0.0.0.0/0\n--flush\n";
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "new.example"));
  EXPECT_EQ(ZyrdTest::ReadFile(File()), "new.example\nok.example\n");
  EXPECT_EQ(log_.Count("dropped a line that is no host name"), 2u);
}

// The firewall command, as small shell scripts that record each call's
// arguments (one "[arg]" each, a line per call) and then do `body`.
class FirewallCommandTest : public FirewallUtilsTest {
 protected:
  std::string Script(const std::string& body) {
    const std::string path = root_ / "fw";
    std::ofstream(path) << "#!/bin/sh\nprintf '[%s]' \"$@\" >>'" << Calls() << "'\necho >>'"
                        << Calls() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  std::string Calls() const { return root_ / "calls"; }
};

TEST_F(FirewallCommandTest, TheFileChangesOnlyWhenTheCommandSucceeds) {
  const auto shortTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      ZyrdTest::Scaled(std::chrono::milliseconds(300)));
  struct Case {
    const char* name;
    std::string body;     // the script's work; empty: the program is `program`
    std::string program;  // used without a script
    bool ok;
    const char* logged;  // part of the level-2 line of a failure
  };
  const Case cases[] = {
      {"success", "exit 0", "", true, ""},
      {"non-zero exit", "echo 'no route' >&2; exit 3", "", false,
       "exit status 3; output: no route"},
      {"signal", "kill -TERM $$", "", false, "killed by signal 15 (SIGTERM)"},
      {"time-out", "sleep 30", "", false, "timed out after"},
      {"missing program", "", root_ / "absent", false, "could not run: No such file or directory"},
      {"relative path", "", "bin/fw", false, "could not run: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCommand("");
    std::filesystem::remove(File());
    std::filesystem::remove(Calls());
    ASSERT_TRUE(AddOrRemoveServer("rs", true, "kept.example"));
    SetCommand(c.body.empty() ? c.program : Script(c.body), shortTimeout);
    log_.Clear();

    EXPECT_EQ(AddOrRemoveServer("rs", true, "new.example"), c.ok);
    EXPECT_EQ(AddOrRemoveServer("rs", false, "kept.example"), c.ok);
    EXPECT_EQ(ZyrdTest::ReadFile(File()), c.ok ? "new.example\n" : "kept.example\n");
    if (!c.body.empty()) {
      EXPECT_EQ(ZyrdTest::ReadFile(Calls()),
                "[allow][rs][--][new.example]\n[withdraw][rs][--][kept.example]\n");
    }
    EXPECT_EQ(log_.Count(" failed: "), c.ok ? 0u : 2u);
    if (!c.ok) {
      EXPECT_EQ(log_.Count(c.logged), 2u);
    }

    // No change, no command.
    std::filesystem::remove(Calls());
    EXPECT_TRUE(AddOrRemoveServer("rs", true, c.ok ? "new.example" : "kept.example"));
    EXPECT_TRUE(AddOrRemoveServer("rs", false, "never.example"));
    EXPECT_FALSE(std::filesystem::exists(Calls()));
  }
}

TEST_F(FirewallCommandTest, TheProgramGetsNothingOfTheDaemonButItsArguments) {
  // A descriptor without O_CLOEXEC, as another thread might hold one.
  // Numbered far above what the shell itself uses.
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  const int leaky = fcntl(opened, F_DUPFD, 50);
  close(opened);
  ASSERT_GE(leaky, 50);
  SetCommand(Script(
      "echo \"env=$(env | grep -c ZYRD_ROOT) stdin=$(readlink /proc/$$/fd/0)\"\n"
      "ls /proc/$$/fd | tr '\\n' ' '; printf '\\033'; head -c 5000 /dev/zero | tr '\\0' '\\377'"));
  EXPECT_TRUE(AddOrRemoveServer("rs", true, "h"));
  close(leaky);
  const auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back().text;
  EXPECT_EQ(lines.back().level, 5);
  // The standard descriptors, and not the one left open without O_CLOEXEC.
  EXPECT_NE(line.find("command done; output: env=0 stdin=/dev/null\\x0a0 1 "), std::string::npos)
      << line;
  EXPECT_EQ(line.find(" " + std::to_string(leaky) + " "), std::string::npos) << line;
  // Escaped, and cut after 4 KiB.
  EXPECT_NE(line.find("\\x1b\\xff\\xff"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 8), "\\xff...\n");
  EXPECT_LT(line.size(), 4 * 4096 + 200u);
}

TEST_F(FirewallCommandTest, AFileThatCannotBeWrittenUndoesTheCommand) {
  // The program takes the directory away, so the file cannot be replaced.
  SetCommand(Script("rm -rf '" + root_ / "var/lib/zyrd/firewall" + "'"));
  std::filesystem::create_directories(root_ / "var/lib/zyrd/firewall");
  EXPECT_FALSE(AddOrRemoveServer("rs", true, "h.example"));
  EXPECT_EQ(ZyrdTest::ReadFile(Calls()),
            "[allow][rs][--][h.example]\n[withdraw][rs][--][h.example]\n");
  EXPECT_FALSE(std::filesystem::exists(File()));
}

}  // namespace
