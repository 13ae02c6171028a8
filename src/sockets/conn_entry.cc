/*
 * Defines the two ready-made row predicates: keep every row, or keep ESTABLISHED rows.
 */
#include "sockets/conn_entry.h"

namespace conntally::sockets {

bool acceptAll(const ConnEntry&) { return true; }

bool isEstablished(const ConnEntry& entry) { return entry.state == kStateEstablished; }

}  // namespace conntally::sockets
