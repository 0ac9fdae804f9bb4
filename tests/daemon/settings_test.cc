/*
 * Checks the warnings Zyrd::Settings::CheckSettings returns for configurations built from the
 * written defaults plus a test body. Each case in a table wraps its body in a config root, merges
 * it, and compares the whole warning list, in order, with the expected one. Unknown elements are
 * reported by their slash-separated path, and rejected values are reported with the value used in
 * their place.
 */
#include "daemon/settings.h"

#include <gtest/gtest.h>

#include "platform/runtime/config.h"

namespace {

// The warnings for a configuration file with `body` over the defaults.
std::vector<std::string> WarningsFor(const std::string& body) {
  Strake::Service::Config config;
  // Defaults go in first so that the body only overrides them; the empty-body case shows that the
  // defaults alone raise no warning.
  Zyrd::Settings::WriteDefaults(config);
  config.MergeXmlText("<config>" + body + "</config>");
  return Zyrd::Settings::CheckSettings(config);
}

TEST(SettingsCheck, NamesEachUnknownElementAndEachValueReplaced) {
  // Only warnings about unknown settings end with this suffix; warnings about rejected values end
  // with "using" and the value used instead.
  const std::string file = " in /etc/tarsel/cpservices/zyrd/config.xml is ignored";
  struct Case {
    std::string body;
    std::vector<std::string> warnings;
  };
  // A 20-digit number counts as out of range rather than not a whole number, an empty element
  // counts as not true or false, and the newline from "&#10;" is shown as \x0a.
  const Case cases[] = {
      {"", {}},
      {"<caching>FALSE</caching><statusUpdateIntervalSeconds>60</statusUpdateIntervalSeconds>"
       "<statsLogIntervalSeconds>86400</statsLogIntervalSeconds><log><level>error</level></log>"
       "<firewall><command>/bin/true</command></firewall>"
       "<features><credentialGet>1</credentialGet></features>",
       {}},
      {"<offlineGraceSecond>60</offlineGraceSecond>",
       {"Unknown setting offlineGraceSecond" + file}},
      {"<log><levl>info</levl></log><strake><threadPool><io>2</io></threadPool></strake>",
       {"Unknown setting log/levl" + file, "Unknown setting strake/threadPool/io" + file}},
      {"<caching><on>true</on></caching>", {"Unknown setting caching/on" + file}},
      {"<statusUpdateIntervalSeconds>10</statusUpdateIntervalSeconds>",
       {"Setting statusUpdateIntervalSeconds '10' is out of range; using 60"}},
      {"<cacheStaleTimeoutSeconds>99999999999999999999</cacheStaleTimeoutSeconds>",
       {"Setting cacheStaleTimeoutSeconds '99999999999999999999' is out of range; using 3600"}},
      {"<statsLogIntervalSeconds>-1</statsLogIntervalSeconds>",
       {"Setting statsLogIntervalSeconds '-1' is out of range; using 300"}},
      {"<offlineGraceSeconds>ten</offlineGraceSeconds>",
       {"Setting offlineGraceSeconds 'ten' is not a whole number; using 0"}},
      {"<strake><threadPool><maxThreads>1000</maxThreads></threadPool></strake>",
       {"Setting strake/threadPool/maxThreads '1000' is out of range; using 256"}},
      {"<caching>yes</caching>", {"Setting caching 'yes' is not true or false; using true"}},
      {"<caching/>", {"Setting caching '' is not true or false; using true"}},
      {"<offlineGraceSeconds>1&#10;x</offlineGraceSeconds>",
       {"Setting offlineGraceSeconds '1\\x0ax' is not a whole number; using 0"}},
  };
  // Streaming the body names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(WarningsFor(c.body), c.warnings) << c.body;
}

}  // namespace
