// Unpack: fills a configuration record from the configuration file, wherever the file is.
//
// The fixed primary path (kPrimaryConfigPath) is tried first; only when nothing is
// there is the path of the `config` option considered, and never while the option holds
// its default (kConfigOptionDefault) or is empty. A missing file or a directory leaves
// the record at its defaults, with a warning; a file that exists but cannot be read or
// decoded is an error, logged here and returned. The file is read once, decoded (first
// document only; yaml_decode.h) and closed before Unpack returns.
//
// Messages go to the service logger. Reads the file system; call from one thread at a
// time per target.
#pragma once

#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace conntally::config {

// `config_option` is the text of the `config` option. A `Config` is first reset to
// `defaultConfig`; the other two records are decoded over what they hold.
util::Status Unpack(Config& target, std::string_view config_option);
util::Status Unpack(logging::Config& target, std::string_view config_option);
util::Status Unpack(TCPConfig& target, std::string_view config_option);

// The largest configuration file read; anything longer is a decoding error.
inline constexpr std::size_t kMaxConfigFileSize = 16 << 20;

}  // namespace conntally::config
