/*
 * Rebuilds the path into a new string one segment at a time, skipping empty and "." segments and
 * popping the last one on "..", then adds the root slash and the original trailing slash.
 */
#include "http/clean_path.h"

namespace conntally::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // out is "" or "/seg/seg...": drop its last "/seg".
      const std::size_t last = out.rfind('/');
      // With no slash left, as for "/..", out stays empty and later becomes "/".
      out.resize(last == std::string::npos ? 0 : last);
      continue;
    }
    out += '/';
    out += segment;
  }
  if (out.empty()) out.push_back('/');
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace conntally::http
