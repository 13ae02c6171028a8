/*
 * Builds metric descriptors and checks them once at construction, storing the result in status_.
 * It also computes an index order that sorts the variable labels by name, alongside the sorted
 * names. NewDesc hands the descriptor out as a shared const, so metrics and batches can share it.
 */
#include "prom/desc.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace conntally::prom {

namespace {

// Returns only the first failure found, checking the name, then the help text, then each label in
// order. Names starting with "__" are refused even when they are otherwise valid.
util::Status CheckDesc(const Desc& d) {
  if (!IsValidMetricName(d.Name())) {
    return util::Fail(fmt::format("{} is not a valid metric name", Quote(d.Name())));
  }
  if (!IsValidUtf8(d.Help())) {
    return util::Fail(fmt::format("help text of {} is not valid UTF-8", Quote(d.Name())));
  }
  const auto& labels = d.VariableLabels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!IsValidLabelName(labels[i]) || labels[i].starts_with("__")) {
      return util::Fail(fmt::format("{} is not a valid label name for metric {}", Quote(labels[i]),
                                    Quote(d.Name())));
    }
    // Only earlier labels are searched, so the second occurrence is the one reported. For example,
    // ["a","b","a"] fails at index 2 with duplicate "a".
    if (std::find(labels.begin(), labels.begin() + i, labels[i]) != labels.begin() + i) {
      return util::Fail(fmt::format("duplicate label name {} in metric {}", Quote(labels[i]), Quote(d.Name())));
    }
  }
  return {};
}

}  // namespace

Desc::Desc(std::string name, std::string help, std::vector<std::string> variable_labels, MetricType type)
    : name_(std::move(name)), help_(std::move(help)), variable_labels_(std::move(variable_labels)), type_(type) {
  // The stable sort gives an index order. For example, labels ["port","ip"] give sorted_order_
  // [1,0] and sorted_names_ ["ip","port"]. This is computed even for an invalid descriptor.
  sorted_order_.resize(variable_labels_.size());
  std::iota(sorted_order_.begin(), sorted_order_.end(), std::size_t{0});
  std::stable_sort(sorted_order_.begin(), sorted_order_.end(),
                   [&](std::size_t a, std::size_t b) { return variable_labels_[a] < variable_labels_[b]; });
  for (std::size_t i : sorted_order_) sorted_names_.push_back(variable_labels_[i]);
  // The check runs last, after every field it reads has been set.
  status_ = CheckDesc(*this);
}

std::string Desc::String() const {
  return fmt::format("Desc{{name: {}, help: {}, labels: [{}], type: {}}}", Quote(name_), Quote(help_),
                     fmt::join(variable_labels_, " "), TypeName(type_));
}

std::shared_ptr<const Desc> NewDesc(std::string name, std::string help,
                                    std::vector<std::string> variable_labels, MetricType type) {
  return std::make_shared<const Desc>(std::move(name), std::move(help), std::move(variable_labels), type);
}

}  // namespace conntally::prom
