// Registry: the set of collectors a scrape gathers, and Gather, which turns their
// samples into checked, sorted metric families.
//
// Register accepts a collector unless its announced descriptors are invalid or clash
// with descriptors already registered; a collector that announces none is always
// accepted (unchecked). Gather validates every sample, groups samples into families and
// orders them so that equal inputs always give equal output. The collector list is
// guarded by a read-write lock, not held while collectors collect; a Registry is safe
// for use from any thread. It shares ownership of its collectors.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "prom/collector.h"
#include "prom/desc.h"
#include "prom/model.h"
#include "util/error.h"

namespace conntally::prom {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds the collector after asking it for its descriptors. Refused: a null collector,
  // an invalid descriptor, two descriptors of one name from the collector, or a name
  // that another registered collector announced already.
  util::Status Register(std::shared_ptr<Collector> collector);

  // Collects every registered collector in registration order and returns the families:
  // each name with one help text and one type, no two samples of a family with the same
  // labels, every label value valid UTF-8, and the samples of checked collectors matching
  // the descriptors they announced. Families without samples are left out; families are
  // ordered by name and samples by their label values, compared byte by byte in
  // label-name order. Any failed check makes the whole gather an error that names the
  // offending samples (the first ten, then how many more).
  util::Result<std::vector<MetricFamily>> Gather() const;

  // Gather into `families`, whose buffers it reuses: a caller that gathers again and
  // again into the same vector spares each gather the memory a fresh result would take
  // (for many thousands of samples, fresh pages). On failure `families` holds nothing
  // meaningful.
  util::Status GatherInto(std::vector<MetricFamily>* families) const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::shared_ptr<const Desc>> descs;  // empty: unchecked
  };

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;                                          // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<const Desc>> names_;  // guarded by mu_
};

}  // namespace conntally::prom
