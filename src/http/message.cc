/*
 * Builds and inspects the plain request and response values. Header lookups in Headers and
 * Response both rest on an ASCII case-insensitive comparison. The standard replies are built here,
 * with the redirect body passed through HtmlEscape and NotFoundResponse built by ErrorResponse.
 * ParseTarget splits a request target into path and query, and HttpDate formats a time for the
 * Date field. None of these functions share state.
 */
#include "http/message.h"

#include <fmt/format.h>

namespace conntally::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded. Bytes 0x80 and above must match exactly, so no locale affects
    // header matching.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  std::string out;
  bool first = true;
  for (const auto& [n, v] : fields_) {
    if (!EqualsIgnoreCase(n, name)) continue;
    // Repeated fields are joined in arrival order: "Accept: a" then "accept: b" gives "a, b". A
    // field with an empty value still adds its separator.
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualsIgnoreCase(field.first, name)) return true;
  }
  return false;
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Only the first matching field counts, unlike Headers::Get. The view points into the field's
    // string and is valid only while the Response and that field live.
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

Response ErrorResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // Room for the text plus the trailing line feed.
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body += '\n';
  return r;
}

Response NotFoundResponse() { return ErrorResponse(404, "404 page not found"); }

Response RedirectResponse(std::string_view method, std::string_view location) {
  Response r;
  r.status = 301;
  r.headers.emplace_back("Location", std::string(location));
  // Any other method gets only the Location field and an empty body.
  if (method == "GET" || method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location));
  }
  return r;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Escaping only lengthens the text, so its size is a lower bound for the result.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

util::Result<Target> ParseTarget(std::string_view target) {
  std::string_view rest;
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else {
    const std::size_t colon = target.find("://");
    const std::string_view scheme = colon == std::string_view::npos ? target : target.substr(0, colon);
    // Without "://" the whole target is tested as a scheme and fails, so "*" and "host/p" are
    // errors.
    if (colon == std::string_view::npos || !(EqualsIgnoreCase(scheme, "http") || EqualsIgnoreCase(scheme, "https"))) {
      return util::Fail(fmt::format("malformed request target \"{}\"", target));
    }
    const std::string_view after = target.substr(colon + 3);
    const std::size_t path_start = after.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : after.substr(path_start);
  }
  const std::size_t q = rest.find('?');
  // Only the first "?" splits, so any later "?" stays in the query.
  if (q == std::string_view::npos) return Target{std::string(rest), {}};
  return Target{std::string(rest.substr(0, q)), std::string(rest.substr(q + 1))};
}

std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // gmtime_r gives UTC with tm_wday 0..6 starting on Sunday and tm_mon 0..11, matching the table
  // orders. It writes into the caller's tm, not a shared static buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace conntally::http
