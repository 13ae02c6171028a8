// The process's open-file limit. A server holds one descriptor per connection, so the
// soft limit (often 1024) rather than memory bounds how many clients it can serve.
// Process-wide; call it at start, before threads open files.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace conntally::http {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's nr_open when the hard
// limit is unlimited) and returns the soft limit now in force.
util::Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace conntally::http
