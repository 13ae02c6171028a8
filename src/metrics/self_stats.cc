/*
 * Defines the process-wide scrape and monitor figures that the header declares.
 */
#include "metrics/self_stats.h"

namespace conntally::metrics {

ScrapeStats scrapeStats;
MonitorStats monitorStats;

}  // namespace conntally::metrics
