// Desc: the descriptor of one metric family as a collector produces it — its name, help
// text, the names of its variable labels (in the order their values are given) and its
// value type.
//
// A Desc is checked once, when it is made; an invalid one keeps its error, which Register
// and NewConstMetric report. Descs are immutable and shared through
// std::shared_ptr<const Desc>; safe for use from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "prom/model.h"
#include "util/error.h"

namespace conntally::prom {

class Desc {
 public:
  Desc(std::string name, std::string help, std::vector<std::string> variable_labels, MetricType type);

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variable_labels_; }
  MetricType Type() const { return type_; }

  // Empty when the name is a valid metric name, the help is valid UTF-8 and the label
  // names are valid, unique and not reserved (no "__" prefix); else the first fault.
  const util::Status& Check() const { return status_; }

  // Indices into VariableLabels(), ordered by label name byte by byte.
  const std::vector<std::size_t>& SortedLabelOrder() const { return sorted_order_; }
  // VariableLabels() in that order.
  const std::vector<std::string>& SortedLabelNames() const { return sorted_names_; }

  // Desc{name: "x", help: "y", labels: [a b], type: gauge}, for error messages.
  std::string String() const;

  // Same name, help, label names (in order) and type.
  friend bool operator==(const Desc& a, const Desc& b) {
    return a.name_ == b.name_ && a.help_ == b.help_ && a.variable_labels_ == b.variable_labels_ &&
           a.type_ == b.type_;
  }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  MetricType type_;
  std::vector<std::size_t> sorted_order_;
  std::vector<std::string> sorted_names_;
  util::Status status_;
};

std::shared_ptr<const Desc> NewDesc(std::string name, std::string help,
                                    std::vector<std::string> variable_labels, MetricType type);

}  // namespace conntally::prom
