#include "prom/collector.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace conntally::prom {

util::Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                                         double value) {
  if (!desc->Check()) return std::unexpected(desc->Check().error());
  if (label_values.size() != desc->VariableLabels().size()) {
    return util::Fail(fmt::format("inconsistent label cardinality for metric {}: expected {} label values but got {}",
                                  Quote(desc->Name()), desc->VariableLabels().size(), label_values.size()));
  }
  return ConstMetric(std::move(desc), std::move(label_values), value);
}

ConstMetric MustNewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                               double value) {
  auto metric = NewConstMetric(std::move(desc), std::move(label_values), value);
  if (!metric) {
    fmt::print(stderr, "{}\n", metric.error().Text());
    std::abort();
  }
  return *std::move(metric);
}

void Collector::Describe(const DescSink& /*sink*/) {}

}  // namespace conntally::prom
