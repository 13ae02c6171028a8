/*
 * Splits Accept and Accept-Encoding headers into comma-separated elements, each with a lower-cased
 * value, a quality and its other parameters, and chooses a body format, a name-escaping scheme and
 * a compression from them. Splitting respects double-quoted strings, so separators inside quotes
 * do not break an element. NegotiateFormat sorts the elements by quality and returns at the first
 * range that names a supported format. NegotiateEncoding scores two fixed offers against the
 * elements. Malformed parts are dropped rather than reported, so every header yields an answer.
 */
#include "prom/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace conntally::prom {

namespace {

constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

// Splits at `sep` where it is not inside a double-quoted string (in which a backslash
// escapes the next byte).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  // Inside quotes a backslash skips the next byte, so an escaped quote does not close the string.
  // An unterminated quote keeps every later separator inside the current part.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last separator is always pushed, so empty text gives one empty part and a
  // trailing separator gives an empty last part.
  parts.push_back(text.substr(std::min(start, text.size())));
  return parts;
}

std::string_view Trim(std::string_view text) {
  // Only space and tab count as blanks here.
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A quoted-string loses its quotes and escapes; any other value is kept as it is.
std::string Unquote(std::string_view value) {
  // A value is unquoted only when it is at least two bytes long and both starts and ends with a
  // quote. A backslash that is the last inner byte is kept as it is.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  const std::string_view inner = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

double ParseQuality(std::string_view text) {
  double q = 0;
  const char* end = text.data() + text.size();
  // "0x1" stops after the "0", so ptr != end and the result is 0. "1e999" overflows and reports an
  // error, and "nan" and "inf" parse but are not finite, so all three give 0. Then -1 clamps to 0
  // and 5 clamps to 1.
  const auto [ptr, ec] = std::from_chars(text.data(), end, q);
  if (ec != std::errc() || ptr != end || !std::isfinite(q)) return 0;
  return std::clamp(q, 0.0, 1.0);
}

// One element of a comma-separated header: a value (a media range or a coding), its
// quality and its other parameters, names lower-cased.
struct Element {
  std::string value;
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;

  // This is a linear search by lower-cased name. The pointer it returns points into params and
  // stays valid while the element is unchanged.
  const std::string* Param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

std::vector<Element> ParseElements(std::string_view header) {
  std::vector<Element> elements;
  for (std::string_view part : SplitOutsideQuotes(header, ',')) {
    const std::vector<std::string_view> fields = SplitOutsideQuotes(part, ';');
    Element e;
    // The element value is lower-cased, but parameter values are only trimmed and unquoted, so
    // "escaping=ALLOW-UTF-8" matches no scheme.
    e.value = Lower(Trim(fields[0]));
    // Empty elements, such as those from ",," or a leading ";q=1", are dropped together with their
    // parameters.
    if (e.value.empty()) continue;
    bool have_q = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::size_t eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = Lower(Trim(fields[i].substr(0, eq)));
      std::string value = Unquote(Trim(fields[i].substr(eq + 1)));
      if (name.empty()) continue;
      // Only the first q counts, and a repeated parameter keeps its first value, so later
      // duplicates cannot override either.
      if (name == "q") {
        if (!have_q) e.q = ParseQuality(value);
        have_q = true;
      } else if (e.Param(name) == nullptr) {
        e.params.emplace_back(std::move(name), std::move(value));
      }
    }
    elements.push_back(std::move(e));
  }
  return elements;
}

std::optional<Escaping> EscapingFromName(std::string_view name) {
  for (Escaping e : {Escaping::kAllowUtf8, Escaping::kUnderscores, Escaping::kDots, Escaping::kValues}) {
    if (EscapingName(e) == name) return e;
  }
  return std::nullopt;
}

std::optional<Format> ProtoEncoding(std::string_view encoding) {
  if (encoding == "delimited") return Format::kProtoDelimited;
  if (encoding == "text") return Format::kProtoText;
  if (encoding == "compact-text") return Format::kProtoCompactText;
  return std::nullopt;
}

}  // namespace

ContentFormat NegotiateFormat(std::string_view accept) {
  std::vector<Element> ranges = ParseElements(accept);
  // The sort is stable, so equal qualities keep header order. For example, "text/plain; q=0.5,
  // <protobuf>; q=0.7" walks the protobuf range first.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Element& a, const Element& b) { return a.q > b.q; });
  ContentFormat result;
  for (const Element& range : ranges) {
    // Escaping comes from every range walked up to and including the chosen one, and a later known
    // scheme overwrites an earlier one. An unknown name leaves the scheme as it was.
    if (const std::string* name = range.Param("escaping")) {
      if (auto escaping = EscapingFromName(*name)) result.escaping = *escaping;
    }
    if (range.value == "application/vnd.google.protobuf") {
      const std::string* proto = range.Param("proto");
      const std::string* encoding = range.Param("encoding");
      // The range chooses only when the media type, the proto parameter and a known encoding are
      // all present. Otherwise the walk goes on to the next range.
      if (proto != nullptr && *proto == kProtoMessage && encoding != nullptr) {
        if (auto format = ProtoEncoding(*encoding)) {
          result.format = *format;
          return result;
        }
      }
    }
    if (range.value == "text/plain") {
      const std::string* version = range.Param("version");
      // An empty version parameter counts the same as no version.
      if (version == nullptr || version->empty() || *version == "0.0.4") {
        result.format = Format::kText;
        return result;
      }
    }
  }
  // No range chose a format, but the escaping collected from all the walked ranges is kept.
  result.format = Format::kText;
  return result;
}

std::string_view MediaType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
  }
  // This is reached only for values outside the listed enumerators.
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::string_view EscapingName(Escaping escaping) {
  switch (escaping) {
    case Escaping::kAllowUtf8:
      return "allow-utf-8";
    case Escaping::kUnderscores:
      return "underscores";
    case Escaping::kDots:
      return "dots";
    case Escaping::kValues:
      return "values";
  }
  return "underscores";
}

std::string ContentType(const ContentFormat& format) {
  std::string text(MediaType(format.format));
  text += "; escaping=";
  text += EscapingName(format.escaping);
  return text;
}

Coding NegotiateEncoding(std::string_view accept_encoding) {
  const std::vector<Element> codings = ParseElements(accept_encoding);
  static constexpr std::pair<std::string_view, Coding> kOffers[] = {{"identity", Coding::kIdentity},
                                                                    {"gzip", Coding::kGzip}};
  // Offers are tried in the order identity, then gzip. The strict > means that at equal quality
  // the earlier offer keeps the win. For "identity;q=0.5, gzip", identity takes 0.5 and then the
  // gzip offer finds gzip at 1 and wins. For "*;q=0.5, gzip;q=0.4", identity takes 0.5 through
  // "*", and the gzip offer finds nothing above that.
  Coding best = Coding::kIdentity;
  double best_q = -1;
  for (const auto& [offer, coding] : kOffers) {
    for (const Element& e : codings) {
      if (e.q > best_q && (e.value == "*" || e.value == offer)) {
        best = coding;
        best_q = e.q;
      }
    }
  }
  // best_q stays -1 when nothing matches, as with an empty header or only "br". It is 0 when the
  // best match was refused, as with "gzip;q=0". Both cases give identity.
  return best_q == 0 ? Coding::kIdentity : best;
}

}  // namespace conntally::prom
