// A small metrics registry: counters, gauges and histograms, plain or in
// families keyed by label values, and a writer of the Prometheus text
// exposition format (version 0.0.4).
//
// Updating a series is a relaxed atomic operation on that series alone. A
// family finds the series of a set of label values in a cache of the calling
// thread first, and takes the family's mutex only the first time a thread
// asks for that set, so the hot path takes no lock that other threads
// contend for. Series live as long as their registry; the registry is meant
// to live as long as the process.
//
// Label values that come from callers or the store are bounded: a family
// holds at most `maxSeries` label sets; beyond that a new set has its capped
// labels replaced by kOverflowValue (so its other labels still count).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Zyrd::Metrics {

// The value capped labels take in series beyond a family's bound.
inline constexpr std::string_view kOverflowValue = "(other)";

// The Content-Type of the exposition text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending, without +Inf.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  // Per bucket, not cumulative; the last one is +Inf.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Text helpers of the format, exposed for tests.
// HELP text: backslash and newline escaped.
std::string EscapeHelp(std::string_view text);
// Label values: backslash, double quote and newline escaped.
std::string EscapeLabelValue(std::string_view text);
// A sample value: shortest round-trip form ("0.0001", "2.5", "1e-05"),
// "+Inf", "-Inf" or "NaN".
std::string FormatValue(double value);

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labels);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  // Appends the HELP and TYPE lines and every sample.
  void Write(std::string& out) const;

 protected:
  // Finds or makes the series of `values` (see Family::With).
  void* Find(std::initializer_list<std::string_view> values);
  void SetCap(size_t maxSeries, const std::vector<std::string>& capped);
  virtual std::shared_ptr<void> Make() const = 0;
  // Appends the samples of one series; `labels` is "a=\"x\",b=\"y\"" or empty.
  virtual void WriteSeries(std::string& out, const std::string& labels,
                           const void* series) const = 0;

  const std::string name_;

 private:
  const uint64_t id_;  // never reused: keys the threads' caches
  const std::string help_;
  const Type type_;
  const std::vector<std::string> labels_;
  mutable std::mutex mutex_;
  size_t maxSeries_ = 0;      // 0: no bound
  std::vector<bool> capped_;  // per label
  // By label values, which orders the written samples.
  std::map<std::vector<std::string>, std::shared_ptr<void>> series_;
};

template <typename T>
class Family : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;

  // The series of these label values (as many as the family has labels).
  T& With(std::initializer_list<std::string_view> values) { return *static_cast<T*>(Find(values)); }

  // Bounds the family to `maxSeries` label sets; beyond it the labels named
  // in `capped` take kOverflowValue.
  Family& Cap(size_t maxSeries, const std::vector<std::string>& capped) {
    SetCap(maxSeries, capped);
    return *this;
  }

 protected:
  std::shared_ptr<void> Make() const override;
  void WriteSeries(std::string& out, const std::string& labels, const void* series) const override;

 private:
  friend class Registry;
  std::vector<double> bounds_;  // histograms only
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families are written in the order they were added. Names and label
  // names are the program's own and are not checked.
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                  std::vector<std::string> labels = {});

  // Adds a writer of whole families (HELP, TYPE and samples) whose values
  // are read when the text is written; their text follows the families.
  void AddCollector(std::function<void(std::string& out)> collector);

  // The whole exposition text.
  std::string Write() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::function<void(std::string&)>> collectors_;
};

}  // namespace Zyrd::Metrics
