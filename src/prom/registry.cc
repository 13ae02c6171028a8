#include "prom/registry.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace conntally::prom {

namespace {

// Gather reports at most this many offending samples by text, then their number.
constexpr std::size_t kMaxListedErrors = 10;

// name{a="x",b="y"}, the way error messages show a sample.
std::string SampleText(const std::string& name, const std::vector<LabelPair>& labels) {
  std::string text = name;
  if (!labels.empty()) {
    text += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text += ',';
      text += labels[i].name;
      text += '=';
      text += Quote(labels[i].value);
    }
    text += '}';
  }
  return text;
}

std::string SampleText(const ConstMetric& m) {
  const Desc& d = *m.GetDesc();
  std::vector<LabelPair> labels;
  for (std::size_t i : d.SortedLabelOrder()) labels.push_back({d.VariableLabels()[i], m.LabelValues()[i]});
  return SampleText(d.Name(), labels);
}

// Label values compared byte by byte in label-name order; then label names, so that
// samples with equal label sets end up next to each other.
bool SampleLess(const Sample& a, const Sample& b) {
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return false;
}

// One Gather's working state: the families built so far and the errors met.
class Gathering {
 public:
  // Called before each collector collects.
  void BeginCollector() { last_announced_.reset(); }

  // Files one sample of a collector that announced `announced` (empty: unchecked).
  void Add(const std::vector<std::shared_ptr<const Desc>>& announced, ConstMetric metric) {
    const std::shared_ptr<const Desc>& desc = metric.GetDesc();
    if (!announced.empty() && desc != last_announced_) {
      const bool found = std::any_of(announced.begin(), announced.end(),
                                     [&](const auto& a) { return a == desc || *a == *desc; });
      if (!found) {
        AddError(fmt::format("collected metric {} with unannounced descriptor {}", SampleText(metric),
                             desc->String()));
        return;
      }
      last_announced_ = desc;
    }
    if (desc != last_desc_) {
      const auto [it, inserted] = index_.try_emplace(desc->Name(), families_.size());
      if (inserted) {
        families_.push_back(MetricFamily{desc->Name(), desc->Help(), desc->Type(), {}});
        in_order_.push_back(true);
      } else {
        const MetricFamily& family = families_[it->second];
        if (family.help != desc->Help()) {
          AddError(fmt::format("collected metric {} has help {} but should have {}", SampleText(metric),
                               Quote(desc->Help()), Quote(family.help)));
          return;
        }
        if (family.type != desc->Type()) {
          AddError(fmt::format("collected metric {} has type {} but should have {}", SampleText(metric),
                               TypeName(desc->Type()), TypeName(family.type)));
          return;
        }
      }
      // Holding the descriptor keeps the pointer comparisons above sound.
      last_desc_ = desc;
      last_index_ = it->second;
    }
    for (std::size_t i = 0; i < metric.LabelValues().size(); ++i) {
      if (!IsValidUtf8(metric.LabelValues()[i])) {
        AddError(fmt::format("label {} of collected metric {} has a value that is not valid UTF-8",
                             desc->VariableLabels()[i], SampleText(metric)));
        return;
      }
    }
    Sample sample;
    sample.value = metric.Value();
    sample.timestamp_ms = metric.TimestampMs();
    std::vector<std::string> values = std::move(metric).TakeLabelValues();  // leaves the descriptor
    sample.labels.reserve(values.size());
    for (std::size_t i : desc->SortedLabelOrder()) {
      sample.labels.push_back({desc->VariableLabels()[i], std::move(values[i])});
    }
    std::vector<Sample>& samples = families_[last_index_].samples;
    // Samples that come in strictly rising order need no sort and hold no duplicates.
    if (!samples.empty() && in_order_[last_index_] && !SampleLess(samples.back(), sample)) {
      in_order_[last_index_] = false;
    }
    samples.push_back(std::move(sample));
  }

  util::Result<std::vector<MetricFamily>> Finish() && {
    std::vector<std::size_t> by_name(families_.size());
    for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](std::size_t a, std::size_t b) { return families_[a].name < families_[b].name; });
    std::vector<MetricFamily> ordered;
    ordered.reserve(families_.size());
    for (std::size_t i : by_name) {
      MetricFamily& family = families_[i];
      if (family.samples.empty()) continue;
      if (!in_order_[i]) {
        std::stable_sort(family.samples.begin(), family.samples.end(), SampleLess);
        for (std::size_t j = 1; j < family.samples.size(); ++j) {
          if (family.samples[j - 1].labels == family.samples[j].labels) {
            AddError(fmt::format("collected metric {} was collected before with the same name and label values",
                                 SampleText(family.name, family.samples[j].labels)));
          }
        }
      }
      ordered.push_back(std::move(family));
    }
    families_ = std::move(ordered);
    if (error_count_ == 0) return std::move(families_);
    if (error_count_ == 1) return util::Fail(errors_.front());
    std::string text = fmt::format("{} errors occurred:", error_count_);
    for (const std::string& e : errors_) text += "\n* " + e;
    if (error_count_ > errors_.size()) text += fmt::format("\n* and {} more", error_count_ - errors_.size());
    return util::Fail(std::move(text));
  }

 private:
  void AddError(std::string text) {
    if (errors_.size() < kMaxListedErrors) errors_.push_back(std::move(text));
    ++error_count_;
  }

  std::vector<MetricFamily> families_;
  std::vector<bool> in_order_;  // per family: its samples so far came in strictly rising order
  std::unordered_map<std::string, std::size_t> index_;  // family name → index in families_
  std::shared_ptr<const Desc> last_desc_;               // the descriptor of families_[last_index_]
  std::size_t last_index_ = 0;
  std::shared_ptr<const Desc> last_announced_;  // last descriptor found among this collector's own
  std::vector<std::string> errors_;
  std::size_t error_count_ = 0;
};

}  // namespace

util::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (collector == nullptr) return util::Fail("cannot register a null collector");
  std::vector<std::shared_ptr<const Desc>> descs;
  collector->Describe([&](std::shared_ptr<const Desc> d) {
    if (d != nullptr) descs.push_back(std::move(d));
  });
  for (std::size_t i = 0; i < descs.size(); ++i) {
    const Desc& d = *descs[i];
    if (!d.Check()) return util::Fail(fmt::format("descriptor {} is invalid: {}", d.String(), d.Check().error().Text()));
    for (std::size_t j = 0; j < i; ++j) {
      if (descs[j]->Name() == d.Name()) {
        return util::Fail(fmt::format("descriptor {} already exists with the same name", d.String()));
      }
    }
  }

  std::unique_lock lock(mu_);
  for (const auto& d : descs) {
    const auto it = names_.find(d->Name());
    if (it == names_.end()) continue;
    if (*it->second == *d) {
      return util::Fail(fmt::format("a collector with descriptor {} is already registered", d->String()));
    }
    return util::Fail(fmt::format("descriptor {} clashes with the registered {}: same name, different help, labels or type",
                                  d->String(), it->second->String()));
  }
  for (const auto& d : descs) names_.emplace(d->Name(), d);
  entries_.push_back(Entry{std::move(collector), std::move(descs)});
  return {};
}

util::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    entries = entries_;
  }
  // Collectors run one after another on the calling thread: a scrape already runs off
  // the serving threads, and the order of the result does not depend on timing.
  Gathering gathering;
  for (const Entry& entry : entries) {
    gathering.BeginCollector();
    entry.collector->Collect([&](ConstMetric metric) { gathering.Add(entry.descs, std::move(metric)); });
  }
  return std::move(gathering).Finish();
}

}  // namespace conntally::prom
