// The exposition writer and the bound on label sets.
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

using namespace Zyrd::Metrics;

TEST(MetricsText, EscapingAndValues) {
  struct Case {
    std::string_view in, help, label;
  };
  // Help text escapes only backslash and newline, while label values also escape the double quote.
  // In the last row the quote stays bare in help text but is escaped in the label.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\"\\n", "\\\\\\\"\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
  }
  // Whole numbers print without a decimal point, and small fractions print in plain notation
  // rather than exponent form. Infinities and NaN use the spellings +Inf, -Inf and NaN.
  const std::pair<double, std::string_view> values[] = {
      {0, "0"},
      {3, "3"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : values) EXPECT_EQ(FormatValue(value), text);
}

TEST(MetricsText, FamiliesInOrderWithLabelsAndCumulativeHistograms) {
  Registry registry;
  auto& calls = registry.AddCounter("t_calls_total", "Calls\\made\nso far.", {"who", "outcome"});
  auto& latency = registry.AddHistogram("t_seconds", "Latency.", {0.25, 1}, {"op"});
  registry.AddGauge("t_plain", "Never set.");

  // Both calls name the same label set, so they add to one series: 1 + 2 = 3.
  calls.With({"a\"b\\c\nd", "success"}).Inc();
  calls.With({"a\"b\\c\nd", "success"}).Inc(2);
  calls.With({"z", "failure"}).Inc();
  // Buckets are cumulative. With bounds 0.25 and 1, the values 0.125 and 0.25 fall at or under
  // 0.25 (2), 0.5 adds to reach 3 at 1, and 3.0 reaches 4 at +Inf. The sum is 3.875 and the count
  // is 4.
  for (double v : {0.125, 0.25, 0.5, 3.0}) latency.With({"get"}).Observe(v);

  // A gauge without labels that was never set still prints one sample of 0.
  EXPECT_EQ(registry.Write(),
            "# HELP t_calls_total Calls\\\\made\\nso far.\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{who=\"a\\\"b\\\\c\\nd\",outcome=\"success\"} 3\n"
            "t_calls_total{who=\"z\",outcome=\"failure\"} 1\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"get\",le=\"0.25\"} 2\n"
            "t_seconds_bucket{op=\"get\",le=\"1\"} 3\n"
            "t_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{op=\"get\"} 3.875\n"
            "t_seconds_count{op=\"get\"} 4\n"
            "# HELP t_plain Never set.\n"
            "# TYPE t_plain gauge\n"
            "t_plain 0\n");
}

// Beyond the bound, new label sets fold their capped labels into one value
// and keep the others; sets seen before keep their own series.
TEST(MetricsText, CappedLabelsFoldBeyondTheBound) {
  Registry registry;
  auto& family = registry.AddCounter("t_total", "T.", {"provider", "outcome"});
  // The bound is two label sets, and p1 and p2 fill it. Each of the 100 later sets then keeps its
  // outcome but has its provider folded to "(other)", so all 100 merge into one series.
  family.Cap(2, {"provider"});
  family.With({"p1", "success"}).Inc();
  family.With({"p2", "success"}).Inc();
  for (int i = 0; i < 100; ++i) family.With({"x" + std::to_string(i), "failure"}).Inc();
  // p1 was seen before the bound was reached, so it keeps its own series and reaches 2.
  family.With({"p1", "success"}).Inc();
  // Another thread resolves the same sets through its own cache.
  std::thread([&] { family.With({"p2", "success"}).Inc(); }).join();
  // p2 likewise reaches 2, though its second increment came from another thread.
  EXPECT_EQ(registry.Write(),
            "# HELP t_total T.\n# TYPE t_total counter\n"
            "t_total{provider=\"(other)\",outcome=\"failure\"} 100\n"
            "t_total{provider=\"p1\",outcome=\"success\"} 2\n"
            "t_total{provider=\"p2\",outcome=\"success\"} 2\n");
}

}  // namespace
