/*
 * Writes text to standard output, with a line feed only when the service logger writes there too,
 * then logs it at info.
 */
#include <unistd.h>

#include <string>

#include "logging/log.h"

namespace conntally::logging {

void LogOutputText(std::string_view text) {
  FdWriter standard_output(STDOUT_FILENO);
  if (Service().WritesTo(STDOUT_FILENO)) {
    (void)standard_output.Write(std::string(text) + "\n");
  } else {
    (void)standard_output.Write(text);
  }
  Log(Level::kInfo, text);
}

}  // namespace conntally::logging
