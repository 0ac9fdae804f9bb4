/*
 * Implements the registry declared in metrics.h. Families hand out series through Find, which
 * first looks in a cache of the calling thread keyed by the family id and the encoded label
 * values. Only on a miss does it take the family mutex and find or make the series in the ordered
 * map. Registry::Write holds the registry mutex while each family appends its HELP and TYPE lines
 * and then, through the virtual WriteSeries of Family<T>, the samples of each label set, followed
 * by the collectors' text. Histograms count per bucket and only turn the counts cumulative when
 * read.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace Zyrd::Metrics {
namespace {

// Starts at 1 and only grows, so each family built in the process gets a distinct id even when
// families are added from several threads.
std::atomic<uint64_t> nextFamilyId{1};

// Cache keys compare as text; string_view lookups avoid building a string.
struct KeyHash {
  using is_transparent = void;
  // is_transparent together with std::equal_to<> lets the cache be searched with the thread_local
  // key as a string_view, without copying it into a std::string.
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// Per thread: family id and label values -> series. Entries of a family that
// is gone are never asked for again, as family ids are not reused.
std::unordered_map<std::string, void*, KeyHash, std::equal_to<>>& ThreadCache() {
  // A function-local thread_local is built on each thread's first lookup and lives until that
  // thread exits.
  thread_local std::unordered_map<std::string, void*, KeyHash, std::equal_to<>> cache;
  return cache;
}

// Label values joined without ambiguity: each one's length, then its bytes.
void AppendKey(std::string& key, std::string_view value) {
  // The length goes in as four raw bytes in host order, so the values "ab","c" and "a","bc" give
  // different keys even though their bytes concatenate alike.
  const auto size = static_cast<uint32_t>(value.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(value);
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only for a Type value outside the three enumerators.
  return "untyped";
}

// Adds one label pair to a possibly empty label list and wraps them in braces: with labels a="x"
// and extra le="1" it gives {a="x",le="1"}.
std::string WithLabel(const std::string& labels, std::string_view extra) {
  if (labels.empty()) return "{" + std::string(extra) + "}";
  return "{" + labels + "," + std::string(extra) + "}";
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::string& labelBlock, std::string_view value) {
  out.append(name).append(suffix).append(labelBlock).append(" ").append(value).append("\n");
}

}  // namespace

// Allocates one counter per bound plus one for values above the last bound, and zeroes each
// explicitly before any Observe.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // lower_bound picks the first bound not below the value, so a value equal to a bound counts in
  // that bound's bucket: with bounds {1, 5}, 0.5 and 1 go to bucket 0, 3 to bucket 1 and 7 to
  // bucket 2, the +Inf one.
  const size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  uint64_t total = 0;
  // Runs over the bounds and the extra +Inf bucket with a running total, so the last element
  // counts all observations: per-bucket counts [2, 0, 1] read as [2, 2, 3].
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(total);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  // NaN and the infinities are spelled as the format requires, since to_chars would write them in
  // lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // The general format with no precision gives the shortest text that reads back to the same
  // double, and 32 bytes hold any such form; on failure the sample still parses as a number.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return ec == std::errc() ? std::string(text, end) : "NaN";
}

// capped_ gets one false entry per label, so no label is folded until SetCap is called.
FamilyBase::FamilyBase(std::string name, std::string help, Type type,
                       std::vector<std::string> labels)
    : name_(std::move(name)),
      id_(nextFamilyId.fetch_add(1, std::memory_order_relaxed)),
      help_(std::move(help)),
      type_(type),
      labels_(std::move(labels)),
      capped_(labels_.size(), false) {}

void* FamilyBase::Find(std::initializer_list<std::string_view> values) {
  // The key buffer is reused per thread, so a cache hit allocates nothing; it holds the raw bytes
  // of id_ and then each value's length and bytes.
  thread_local std::string key;
  key.assign(reinterpret_cast<const char*>(&id_), sizeof id_);
  for (std::string_view value : values) AppendKey(key, value);
  auto& cache = ThreadCache();
  // A hit returns without the family mutex; every update of a label set after a thread's first
  // lookup of it takes this path.
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) return it->second;

  // On a miss the values are copied into owned strings, as the map keeps them beyond the caller's
  // views.
  std::vector<std::string> own(values.begin(), values.end());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = series_.find(own);
  // The cap applies only to label sets not yet stored, so an existing set keeps its own series
  // past the bound. With maxSeries 2, {"a"} and {"b"} stored and the only label capped, a call for
  // {"c"} becomes {"(other)"}, which is made once as a third entry and reused by every later new
  // value.
  if (it == series_.end() && maxSeries_ != 0 && series_.size() >= maxSeries_) {
    // Beyond the bound: the capped labels fold into one value. Not cached,
    // so that an endless stream of new values cannot grow the thread's cache.
    for (size_t i = 0; i < own.size() && i < capped_.size(); ++i) {
      if (capped_[i]) own[i] = kOverflowValue;
    }
    auto folded = series_.find(own);
    if (folded == series_.end()) folded = series_.emplace(std::move(own), Make()).first;
    return folded->second.get();
  }
  // Below the bound, or for a set already stored, the series is made if needed and its pointer
  // cached for this thread; the pointer stays valid because series are never removed from the map.
  if (it == series_.end()) it = series_.emplace(std::move(own), Make()).first;
  cache.emplace(key, it->second.get());
  return it->second.get();
}

void FamilyBase::Write(std::string& out) const {
  // HELP and TYPE are written before the mutex is taken, as they read only members that are const.
  out.append("# HELP ").append(name_).append(" ").append(EscapeHelp(help_)).append("\n");
  out.append("# TYPE ").append(name_).append(" ").append(TypeName(type_)).append("\n");
  std::lock_guard<std::mutex> lock(mutex_);
  // A label-less family that no one has asked for yet still shows one zero sample; a labelled
  // family without series shows only its HELP and TYPE lines.
  if (labels_.empty() && series_.empty()) {
    WriteSeries(out, "", nullptr);
    return;
  }
  for (const auto& [values, series] : series_) {
    std::string labels;
    // Pairs label names with stored values in map order, e.g.
    // operation="decrypt",outcome="success"; when the two differ in length, only the shorter
    // length is written.
    for (size_t i = 0; i < labels_.size() && i < values.size(); ++i) {
      if (i > 0) labels += ",";
      labels += labels_[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
    }
    WriteSeries(out, labels, series.get());
  }
}

// Only label sets stored after this call are folded; names in capped that are not labels of the
// family are ignored.
void FamilyBase::SetCap(size_t maxSeries, const std::vector<std::string>& capped) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxSeries_ = maxSeries;
  for (size_t i = 0; i < labels_.size(); ++i) {
    capped_[i] = std::find(capped.begin(), capped.end(), labels_[i]) != capped.end();
  }
}

template <typename T>
std::shared_ptr<void> Family<T>::Make() const {
  // Each histogram series gets its own copy of the family's bounds, so bounds_ must be set before
  // the first With.
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_shared<Histogram>(bounds_);
  } else {
    return std::make_shared<T>();
  }
}

template <typename T>
void Family<T>::WriteSeries(std::string& out, const std::string& labels, const void* series) const {
  // A family without labels shows its one series from the start.
  std::shared_ptr<void> fresh;
  // For the label-less case Write passes no series, so a fresh zero series is made only to be
  // printed and is dropped at return.
  if (series == nullptr) {
    fresh = Make();
    series = fresh.get();
  }
  const std::string block = labels.empty() ? "" : "{" + labels + "}";
  if constexpr (std::is_same_v<T, Counter>) {
    AppendSample(out, name_, "", block,
                 std::to_string(static_cast<const Counter*>(series)->Value()));
  } else if constexpr (std::is_same_v<T, Gauge>) {
    AppendSample(out, name_, "", block, FormatValue(static_cast<const Gauge*>(series)->Value()));
  } else {
    const auto* histogram = static_cast<const Histogram*>(series);
    const Histogram::Snapshot snapshot = histogram->Read();
    const auto& bounds = histogram->Bounds();
    // One _bucket line per bound plus one for +Inf, each with the series' labels plus le; the
    // _count line repeats the +Inf total.
    for (size_t i = 0; i <= bounds.size(); ++i) {
      const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
      AppendSample(out, name_, "_bucket", WithLabel(labels, "le=\"" + le + "\""),
                   std::to_string(snapshot.cumulative[i]));
    }
    AppendSample(out, name_, "_sum", block, FormatValue(snapshot.sum));
    AppendSample(out, name_, "_count", block, std::to_string(snapshot.cumulative.back()));
  }
}

// The member templates are defined in this file, so these instantiations are the only element
// types Family can be used with.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  // The family is built before locking; the returned reference stays valid because the vector owns
  // it through a unique_ptr, whose target does not move when the vector grows.
  auto family = std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::kCounter,
                                                  std::move(labels));
  auto& ref = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return ref;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  auto family = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::kGauge,
                                                std::move(labels));
  auto& ref = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return ref;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds,
                                          std::vector<std::string> labels) {
  auto family = std::make_unique<Family<Histogram>>(std::move(name), std::move(help),
                                                    Type::kHistogram, std::move(labels));
  // Set before the family is published and returned, so it is in place before any caller can make
  // a series.
  family->bounds_ = std::move(bounds);
  auto& ref = *family;
  std::lock_guard<std::mutex> lock(mutex_);
  families_.push_back(std::move(family));
  return ref;
}

void Registry::AddCollector(std::function<void(std::string& out)> collector) {
  std::lock_guard<std::mutex> lock(mutex_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Write() const {
  std::string out;
  // The registry mutex is held while the collectors run, so a collector must not add families or
  // collectors to this registry.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& family : families_) family->Write(out);
  for (const auto& collector : collectors_) collector(out);
  return out;
}

}  // namespace Zyrd::Metrics
