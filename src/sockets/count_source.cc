/*
 * Holds the defaults CountSource gives every source, and TableSource's table read.
 * TableSource::Visit decodes a table through the row readers and hands each row on as a group of
 * one.
 */
#include "sockets/count_source.h"

#include "sockets/table.h"

namespace conntally::sockets {

CountSource::TablesStatus CountSource::VisitTables(const GroupVisitor& visit4, const GroupVisitor* visit6) {
  TablesStatus status{.tcp4 = Visit(Table::kTcp4, visit4), .tcp6 = {}};
  // IPv6 is visited only when the IPv4 read succeeded and a visitor was given; otherwise tcp6
  // keeps its default value.
  if (status.tcp4 && visit6 != nullptr) status.tcp6 = Visit(Table::kTcp6, *visit6);
  return status;
}

util::Status CountSource::VisitNamespaces(bool, const NamespaceGroupVisitor&) {
  return util::Fail("this count source holds its own network namespace only");
}

util::Status CountSource::SeedNamespace(std::uint64_t, const std::string&) { return {}; }

util::Status TableSource::Visit(Table table, const GroupVisitor& visit) {
  // The rows are handed on as they are decoded; none is kept.
  const auto each = [&](const ConnEntry& entry) {
    visit(entry, 1);
    return false;
  };
  auto rows = table == Table::kTcp4 ? readTCP4Table(proc_root_, each) : readTCP6Table(proc_root_, each);
  if (!rows) return std::unexpected(std::move(rows).error());
  return {};
}

}  // namespace conntally::sockets
