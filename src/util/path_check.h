// Path checks: whether a text can be handed to the system as a file-system path.
//
// The system's calls read a path up to its first NUL byte, so a text that holds one names
// no file: passing it on would reach the file named by its part before the NUL. Every
// place that turns a text into a path (a configured file, a command-line file, a root
// directory) checks it here first and fails the way the system fails a bad argument,
// with EINVAL ("Invalid argument"), which the caller handles like any other failure of
// that call. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "util/error.h"

namespace conntally::util {

// 0 when `path` can be handed to the system as it is; EINVAL when it holds a NUL byte.
int PathErrno(std::string_view path);

// Success, or the error "<op> <path>: Invalid argument" when `path` holds a NUL byte.
Status CheckPath(std::string_view op, std::string_view path);

}  // namespace conntally::util
