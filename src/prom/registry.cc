#include "prom/registry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace conntally::prom {

namespace {

// Gather reports at most this many offending samples by text, then their number.
constexpr std::size_t kMaxListedErrors = 10;

// name{a="x",b="y"}, the way error messages show a sample.
std::string SampleText(const std::string& name, std::span<const LabelPair> labels) {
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

// A sample sent by a collector, as error messages show it; `value(i)` is the value of the
// descriptor's i-th variable label.
template <typename ValueOf>
std::string SampleText(const Desc& d, ValueOf value) {
  std::vector<LabelPair> labels;
  for (std::size_t i : d.SortedLabelOrder()) labels.push_back({d.VariableLabels()[i], value(i)});
  return SampleText(d.Name(), labels);
}

std::string SampleText(const ConstMetric& m) {
  return SampleText(*m.GetDesc(), [&](std::size_t i) -> std::string_view { return m.LabelValues()[i]; });
}

std::string SampleText(const SampleBatch& batch, std::size_t sample) {
  return SampleText(*batch.GetDesc(), [&](std::size_t i) { return batch.LabelValue(sample, i); });
}

bool IsAscii(std::string_view text) {
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

// Label values compared byte by byte in label-name order; then label names, so that
// samples with equal label sets end up next to each other.
bool SampleLess(const MetricFamily& f, const Sample& a, const Sample& b) {
  const std::size_t na = f.LabelCount(a), nb = f.LabelCount(b), n = std::min(na, nb);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view va = f.Label(a, i).value, vb = f.Label(b, i).value;
    if (va != vb) return va < vb;
  }
  if (na != nb) return na < nb;
  if (a.label_set == b.label_set) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = f.Label(a, i).name, y = f.Label(b, i).name;
    if (x != y) return x < y;
  }
  return false;
}

// Equal label names and values. A family holds each set of label names once, so equal
// names are the same label set.
bool SameLabels(const MetricFamily& f, const Sample& a, const Sample& b) {
  if (a.label_set != b.label_set) return false;
  for (std::size_t i = 0; i < f.LabelCount(a); ++i) {
    if (f.Label(a, i).value != f.Label(b, i).value) return false;
  }
  return true;
}

// One Gather's working state: the families built so far and the errors met. Families are
// built in the caller's vector, reusing the buffers of the families it held.
class Gathering {
 public:
  explicit Gathering(std::vector<MetricFamily>* families) : families_(*families) {}

  // Called before each collector collects.
  void BeginCollector() { last_announced_.reset(); }

  // Files one sample of a collector that announced `announced` (empty: unchecked).
  void Add(const std::vector<std::shared_ptr<const Desc>>& announced, ConstMetric metric) {
    const std::shared_ptr<const Desc>& desc = metric.GetDesc();
    if (const Fault fault = Select(announced, desc); fault != Fault::kNone) {
      Refuse(fault, *desc, [&] { return SampleText(metric); });
      return;
    }
    const std::vector<std::string>& values = metric.LabelValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!IsValidUtf8(values[i])) {
        RefuseUtf8(*desc, i, [&] { return SampleText(metric); });
        return;
      }
    }
    sorted_values_.clear();
    for (std::size_t i : desc->SortedLabelOrder()) sorted_values_.push_back(values[i]);
    Append(sorted_values_, metric.Value(), metric.TimestampMs());
  }

  // Files every sample of a batch, as Add would one after another.
  void AddBatch(const std::vector<std::shared_ptr<const Desc>>& announced, const SampleBatch& batch) {
    const std::shared_ptr<const Desc>& desc = batch.GetDesc();
    // A refused descriptor stays refused: nothing the refusal leaves behind changes.
    if (const Fault fault = Select(announced, desc); fault != Fault::kNone) {
      for (std::size_t i = 0; i < batch.Size(); ++i) Refuse(fault, *desc, [&] { return SampleText(batch, i); });
      return;
    }
    const std::vector<std::size_t>& order = desc->SortedLabelOrder();
    MetricFamily& family = families_[last_index_];
    // Label values already in label-name order and all ASCII (valid UTF-8) go over whole.
    if (std::is_sorted(order.begin(), order.end()) && IsAscii(batch.LabelText())) {
      const std::size_t first = family.samples.size();
      family.AddSamples(last_label_set_, batch.LabelText(), batch.LabelEnds(), batch.Values());
      for (std::size_t k = std::max<std::size_t>(first, 1); k < family.samples.size() && in_order_[last_index_]; ++k) {
        if (!SampleLess(family, family.samples[k - 1], family.samples[k])) in_order_[last_index_] = false;
      }
      return;
    }
    family.Reserve(batch.Size(), order.size(), batch.LabelValueBytes());
    for (std::size_t i = 0; i < batch.Size(); ++i) {
      bool valid = true;
      for (std::size_t j = 0; j < order.size() && valid; ++j) {
        if (!IsValidUtf8(batch.LabelValue(i, j))) {
          RefuseUtf8(*desc, j, [&] { return SampleText(batch, i); });
          valid = false;
        }
      }
      if (!valid) continue;
      sorted_values_.clear();
      for (std::size_t j : order) sorted_values_.push_back(batch.LabelValue(i, j));
      Append(sorted_values_, batch.Value(i), std::nullopt);
    }
  }

  util::Status Finish() && {
    families_.erase(families_.begin() + static_cast<std::ptrdiff_t>(used_), families_.end());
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
        std::stable_sort(family.samples.begin(), family.samples.end(),
                         [&](const Sample& a, const Sample& b) { return SampleLess(family, a, b); });
        for (std::size_t j = 1; j < family.samples.size(); ++j) {
          if (SameLabels(family, family.samples[j - 1], family.samples[j])) {
            AddError([&] {
              return fmt::format("collected metric {} was collected before with the same name and label values",
                                 SampleText(family.name, family.Labels(family.samples[j])));
            });
          }
        }
      }
      ordered.push_back(std::move(family));
    }
    families_ = std::move(ordered);
    if (error_count_ == 0) return {};
    if (error_count_ == 1) return util::Fail(errors_.front());
    std::string text = fmt::format("{} errors occurred:", error_count_);
    for (const std::string& e : errors_) text += "\n* " + e;
    if (error_count_ > errors_.size()) text += fmt::format("\n* and {} more", error_count_ - errors_.size());
    return util::Fail(std::move(text));
  }

 private:
  // Why the samples of a descriptor are refused.
  enum class Fault { kNone, kUnannounced, kHelp, kType };

  // Makes the descriptor's family the current one, or tells why its samples are refused.
  Fault Select(const std::vector<std::shared_ptr<const Desc>>& announced, const std::shared_ptr<const Desc>& desc) {
    if (!announced.empty() && desc != last_announced_) {
      const bool found = std::any_of(announced.begin(), announced.end(),
                                     [&](const auto& a) { return a == desc || *a == *desc; });
      if (!found) return Fault::kUnannounced;
      last_announced_ = desc;
    }
    if (desc != last_desc_) {
      const auto [it, inserted] = index_.try_emplace(desc->Name(), used_);
      if (inserted) {
        NewFamily(*desc);
      } else {
        fault_family_ = it->second;
        const MetricFamily& family = families_[it->second];
        if (family.help != desc->Help()) return Fault::kHelp;
        if (family.type != desc->Type()) return Fault::kType;
      }
      // Holding the descriptor keeps the pointer comparisons above sound.
      last_desc_ = desc;
      last_index_ = it->second;
      last_label_set_ = families_[last_index_].LabelSet(desc->SortedLabelNames());
    }
    return Fault::kNone;
  }

  template <typename Text>
  void Refuse(Fault fault, const Desc& desc, Text sample_text) {
    AddError([&] {
      switch (fault) {
        case Fault::kUnannounced:
          return fmt::format("collected metric {} with unannounced descriptor {}", sample_text(), desc.String());
        case Fault::kHelp:
          return fmt::format("collected metric {} has help {} but should have {}", sample_text(), Quote(desc.Help()),
                             Quote(families_[fault_family_].help));
        case Fault::kType:
        case Fault::kNone:
          break;
      }
      return fmt::format("collected metric {} has type {} but should have {}", sample_text(), TypeName(desc.Type()),
                         TypeName(families_[fault_family_].type));
    });
  }

  template <typename Text>
  void RefuseUtf8(const Desc& desc, std::size_t label, Text sample_text) {
    AddError([&] {
      return fmt::format("label {} of collected metric {} has a value that is not valid UTF-8",
                         desc.VariableLabels()[label], sample_text());
    });
  }

  void NewFamily(const Desc& desc) {
    if (used_ == families_.size()) families_.emplace_back();
    MetricFamily& family = families_[used_++];
    family.Clear();
    family.name = desc.Name();
    family.help = desc.Help();
    family.type = desc.Type();
    in_order_.push_back(true);
  }

  // Appends a sample of the current family, its label values in label-name order.
  void Append(std::span<const std::string_view> values, double value, std::optional<std::int64_t> timestamp_ms) {
    MetricFamily& family = families_[last_index_];
    family.AddSample(last_label_set_, values, value, timestamp_ms);
    // Samples that come in strictly rising order need no sort and hold no duplicates.
    const std::size_t n = family.samples.size();
    if (n > 1 && in_order_[last_index_] && !SampleLess(family, family.samples[n - 2], family.samples[n - 1])) {
      in_order_[last_index_] = false;
    }
  }

  // Counts an error; its text is made only while it is among the listed ones.
  template <typename Text>
  void AddError(Text text) {
    if (errors_.size() < kMaxListedErrors) errors_.push_back(text());
    ++error_count_;
  }

  std::vector<MetricFamily>& families_;  // the first used_ are this gather's
  std::size_t used_ = 0;
  std::vector<bool> in_order_;  // per family: its samples so far came in strictly rising order
  std::unordered_map<std::string, std::size_t> index_;  // family name → index in families_
  std::shared_ptr<const Desc> last_desc_;               // the descriptor of families_[last_index_]
  std::size_t last_index_ = 0;
  std::uint32_t last_label_set_ = 0;  // its label set in that family
  std::size_t fault_family_ = 0;      // the family a refused descriptor's name belongs to
  std::shared_ptr<const Desc> last_announced_;  // last descriptor found among this collector's own
  std::vector<std::string_view> sorted_values_;  // one sample's label values in label-name order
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
  std::vector<MetricFamily> families;
  if (auto status = GatherInto(&families); !status) return std::unexpected(status.error());
  return families;
}

util::Status Registry::GatherInto(std::vector<MetricFamily>* families) const {
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    entries = entries_;
  }
  // Collectors run one after another on the calling thread: a scrape already runs off
  // the serving threads, and the order of the result does not depend on timing.
  Gathering gathering(families);
  for (const Entry& entry : entries) {
    gathering.BeginCollector();
    entry.collector->Collect(MetricSink([&](ConstMetric metric) { gathering.Add(entry.descs, std::move(metric)); },
                                        [&](const SampleBatch& batch) { gathering.AddBatch(entry.descs, batch); }));
  }
  return std::move(gathering).Finish();
}

}  // namespace conntally::prom
