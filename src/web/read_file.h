// ReadFile: the whole of a small file as text. Every file the web configuration layer
// opens (the configuration file, certificates, keys, CA bundles) is read through here.
//
// Only regular files are read: anything else (a FIFO, a socket, a device) is refused
// without waiting on it, and nothing here blocks but the read of a regular file. Files
// above `limit` bytes are refused. Errors read like the system's:
// "open /etc/x/web.yml: No such file or directory", "read /etc/x: Is a directory",
// "read /etc/x/server.crt: a FIFO, not a regular file". Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace conntally::web {

inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

util::Result<std::string> ReadFile(std::string_view path, std::size_t limit = kMaxFileBytes);

}  // namespace conntally::web
