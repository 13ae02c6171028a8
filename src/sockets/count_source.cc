#include "sockets/count_source.h"

#include "sockets/table.h"

namespace conntally::sockets {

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
