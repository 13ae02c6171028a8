/*
 * Decodes the text of a web configuration file, parsed as YAML, into a WebConfig holding TLS
 * server settings, basic-auth users with bcrypt hashes, a fixed set of response headers and a rate
 * limit. DecodeWebConfig parses the first document, walks its top-level mapping and hands each
 * known section to a section decoder. Every decoder stops at the first problem and returns it as
 * an error that names the line of the node at fault; an unknown key at any level is an error too.
 * Small helpers turn nodes into text, booleans, lists, mapping entries or named enum values with
 * uniform messages, and mostly read a null value as empty. Relative file paths in the TLS section
 * are joined onto a base directory, and the bcrypt helpers check and read a hash's format.
 */
#include "web/web_config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/duration_parse.h"
#include "yaml/yaml_document.h"
#include "yaml/yaml_resolve.h"

namespace conntally::web {
namespace {

using yaml::Kind;
using yaml::Node;
using Type = yaml::Resolved::Type;

// Lookups are exact and case-sensitive. "RequireClientCert" is a second spelling that maps to the
// same kRequireAnyClientCert as "RequireAnyClientCert".
constexpr std::array<std::pair<std::string_view, ClientAuth>, 6> kClientAuthNames = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"RequireClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersionNames = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// curve_preferences is checked against these names only; the list itself is kept as text.
constexpr std::array<std::string_view, 4> kCurveNames = {"CurveP256", "CurveP384", "CurveP521", "X25519"};

// The header fields a file may set, and the values some of them are limited to (empty:
// any value).
struct AllowedHeader {
  std::string_view name;
  // Up to two allowed values. An empty first slot means any value is accepted;
  // X-Content-Type-Options fills one slot and leaves the second empty, which the check skips.
  std::array<std::string_view, 2> values;
};
// Names are matched ignoring ASCII case, and the spelling stored in the config is the one here,
// not the one from the file.
constexpr std::array<AllowedHeader, 5> kAllowedHeaders = {{
    {"Strict-Transport-Security", {}},
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff", {}}},
    {"X-XSS-Protection", {}},
}};

// ASCII-only case fold that adds 32 to 'A'..'Z', so "DENY" equals "deny"; every other byte must
// match exactly, and different lengths never match.
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Bytes below 0x20 other than tab, plus DEL. The cast to unsigned char keeps bytes of 0x80 and
// above, which are negative as plain char, from counting as control.
bool IsControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

util::Error At(const Node& n, std::string_view what) { return util::Error(fmt::format("line {}: {}", n.line, what)); }

// Only a scalar can be null; a mapping or sequence never is.
bool IsNull(const Node& n) { return n.kind == Kind::kScalar && yaml::Resolve(n).type == Type::kNull; }

// A scalar taken as text, as written; null is empty.
util::Result<std::string> Text(const Node& n, std::string_view key) {
  if (n.kind != Kind::kScalar) return std::unexpected(At(n, fmt::format("{} must be a text", key)));
  // An empty value such as "cert_file:" reads as "", which the TLS checks then treat as not given.
  if (IsNull(n)) return std::string();
  return n.value;
}

util::Result<bool> Bool(const Node& n, std::string_view key) {
  // Resolve is called only on scalars; any other kind falls through to the error below.
  const yaml::Resolved r = n.kind == Kind::kScalar ? yaml::Resolve(n) : yaml::Resolved{};
  if (n.kind != Kind::kScalar || (r.type != Type::kBool && r.type != Type::kNull)) {
    return std::unexpected(At(n, fmt::format("{} must be true or false", key)));
  }
  return r.boolean;
}

util::Result<std::vector<std::string>> TextList(const Node& n, std::string_view key) {
  std::vector<std::string> out;
  // A null list is an empty list. Items must all be scalars, and the first bad item's error is
  // returned.
  if (IsNull(n)) return out;
  if (n.kind != Kind::kSequence) return std::unexpected(At(n, fmt::format("{} must be a list", key)));
  for (const auto& item : n.items) {
    auto text = Text(*item, key);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

struct Item {
  std::string name;
  // The key and value pointers point into the parsed tree, so they stay valid only while the
  // document's root does.
  const Node* key;
  const Node* value;
};

// The mapping's entries, each key a text; null is an empty mapping.
util::Result<std::vector<Item>> Entries(const Node& n, std::string_view what) {
  std::vector<Item> out;
  // Every entry is kept in file order. A key written twice appears twice, and the section decoders
  // then let the later value win.
  if (IsNull(n)) return out;
  if (n.kind != Kind::kMapping) return std::unexpected(At(n, fmt::format("{} must be a mapping", what)));
  for (const auto& e : n.entries) {
    if (e.key->kind != Kind::kScalar) return std::unexpected(At(*e.key, fmt::format("a key of {} must be a text", what)));
    out.push_back(Item{e.key->value, e.key.get(), e.value.get()});
  }
  return out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  // Empty or absolute names and an empty base come back unchanged. With base "/etc/app" and name
  // "server.crt" the result is "/etc/app/server.crt"; with base "/" the result is "/server.crt".
  if (name.empty() || name.front() == '/' || base.empty()) return std::string(name);
  if (base.back() == '/') return fmt::format("{}{}", base, name);
  return fmt::format("{}/{}", base, name);
}

template <typename T, std::size_t N>
util::Result<T> Named(const Node& n, std::string_view key, const std::array<std::pair<std::string_view, T>, N>& names) {
  auto text = Text(n, key);
  if (!text) return std::unexpected(text.error());
  for (const auto& [name, value] : names) {
    // Returns the value of the first name equal to the text; unknown text gives an error that
    // quotes it.
    if (name == *text) return value;
  }
  return std::unexpected(At(n, fmt::format("unknown {} \"{}\"", key, *text)));
}

util::Result<TlsServerConfig> DecodeTls(const Node& section, std::string_view base_dir) {
  auto entries = Entries(section, "tls_server_config");
  if (!entries) return std::unexpected(entries.error());
  TlsServerConfig tls;
  // Records whether client_auth_type was written with a value, so the CA error below can say the
  // NoClientCert came from the default.
  bool auth_given = false;
  for (const auto& [key, key_node, value] : *entries) {
    const Node& v = *value;
    util::Status st;
    auto set_text = [&](std::string& out, bool path) {
      auto t = Text(v, key);
      if (!t) return util::Status(std::unexpected(t.error()));
      // Only the *_file keys join onto base_dir; the inline PEM keys keep their text as written.
      out = path ? JoinPath(base_dir, *t) : std::move(*t);
      return util::Status();
    };
    if (key == "cert_file") {
      st = set_text(tls.cert_file, true);
    } else if (key == "key_file") {
      st = set_text(tls.key_file, true);
    } else if (key == "client_ca_file") {
      st = set_text(tls.client_ca_file, true);
    } else if (key == "cert") {
      st = set_text(tls.cert, false);
    } else if (key == "key") {
      st = set_text(tls.key, false);
    } else if (key == "client_ca") {
      st = set_text(tls.client_ca, false);
    } else if (key == "client_auth_type") {
      // A null type means NoClientCert, as if the key were absent.
      auto a = IsNull(v) ? util::Result<ClientAuth>(ClientAuth::kNoClientCert)
                         : Named(v, "client_auth_type", kClientAuthNames);
      if (!a) return std::unexpected(a.error());
      tls.client_auth = *a;
      auth_given = !IsNull(v);
    } else if (key == "client_allowed_sans") {
      auto list = TextList(v, key);
      if (!list) return std::unexpected(list.error());
      for (const auto& san : *list) {
        if (san.empty()) return std::unexpected(At(v, "client_allowed_sans holds an empty name"));
      }
      tls.client_allowed_sans = std::move(*list);
    } else if (key == "min_version" || key == "max_version") {
      // A null version leaves the field as it was.
      if (IsNull(v)) continue;
      auto version = Named(v, key, kVersionNames);
      if (!version) return std::unexpected(version.error());
      if (key == "min_version") {
        tls.min_version = *version;
      } else {
        tls.max_version = *version;
      }
    } else if (key == "cipher_suites") {
      auto list = TextList(v, key);
      if (!list) return std::unexpected(list.error());
      tls.cipher_suites = std::move(*list);
    } else if (key == "curve_preferences") {
      auto list = TextList(v, key);
      if (!list) return std::unexpected(list.error());
      for (const auto& curve : *list) {
        if (std::find(kCurveNames.begin(), kCurveNames.end(), curve) == kCurveNames.end()) {
          return std::unexpected(At(v, fmt::format("unknown curve \"{}\"", curve)));
        }
      }
      tls.curve_preferences = std::move(*list);
    } else if (key == "prefer_server_cipher_suites") {
      auto b = Bool(v, key);
      if (!b) return std::unexpected(b.error());
      tls.prefer_server_cipher_suites = *b;
    } else {
      return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\" in tls_server_config", key)));
    }
    if (!st) return std::unexpected(st.error());
  }
  // These entries hold references into tls, so the checks read the final decoded values.
  // Certificate and key are required in one form or the other; the client CA is optional, and no
  // pair may be given in both forms.
  const struct {
    std::string_view file_key, inline_key;
    const std::string &file, &text;
    bool required;
  } inputs[] = {{"cert_file", "cert", tls.cert_file, tls.cert, true},
                {"key_file", "key", tls.key_file, tls.key, true},
                {"client_ca_file", "client_ca", tls.client_ca_file, tls.client_ca, false}};
  for (const auto& in : inputs) {
    if (!in.file.empty() && !in.text.empty()) {
      return std::unexpected(At(section, fmt::format("{} and {} cannot both be given", in.file_key, in.inline_key)));
    }
    if (in.required && in.file.empty() && in.text.empty()) {
      return std::unexpected(At(section, fmt::format("tls_server_config needs {} or {}", in.file_key, in.inline_key)));
    }
  }
  // Checked only when max_version is given.
  if (tls.max_version && *tls.max_version < tls.min_version) {
    return std::unexpected(At(section, "max_version is below min_version"));
  }
  const bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  const bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
  // A CA that no handshake would use: the operator believes clients are verified.
  if (has_ca && tls.client_auth == ClientAuth::kNoClientCert) {
    return std::unexpected(At(section, fmt::format("{} is set but client_auth_type is NoClientCert{}, so no client "
                                                   "is asked for a certificate; set client_auth_type, e.g. to "
                                                   "RequireAndVerifyClientCert",
                                                   tls.client_ca_file.empty() ? "client_ca" : "client_ca_file",
                                                   auth_given ? "" : " (the default)")));
  }
  // Allowed SANs are refused for NoClientCert, RequestClientCert and RequireAnyClientCert, the
  // types that do not verify.
  if (!verifies && !tls.client_allowed_sans.empty()) {
    return std::unexpected(
        At(section, "client_allowed_sans needs a client_auth_type that verifies certificates"));
  }
  return tls;
}

util::Status DecodeUsers(const Node& section, WebConfig& out) {
  auto entries = Entries(section, "basic_auth_users");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [user, key_node, value] : *entries) {
    // HTTP Basic credentials put a colon between user and password, so a name containing one could
    // not be sent.
    if (user.find(':') != std::string::npos) {
      return std::unexpected(At(*value, fmt::format("user name \"{}\" contains \":\"", user)));
    }
    auto hash = Text(*value, "a password hash");
    if (!hash) return std::unexpected(hash.error());
    // The hash's format is checked here, so BcryptCost can later read it without checks.
    if (!IsBcryptHash(*hash)) return std::unexpected(At(*value, fmt::format("the hash of user \"{}\" is not bcrypt", user)));
    out.users.emplace_back(user, std::move(*hash));
  }
  // Sorting by name, then hash, makes the list independent of the order in the file. Duplicate
  // names are kept.
  std::sort(out.users.begin(), out.users.end());
  return {};
}

util::Status DecodeHttp(const Node& section, WebConfig& out) {
  auto entries = Entries(section, "http_server_config");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, key_node, value] : *entries) {
    // http2 is the only non-header key; anything other than http2 or headers is an unknown key.
    if (key == "http2") {
      auto b = Bool(*value, key);
      if (!b) return std::unexpected(b.error());
      out.http2 = *b;
      continue;
    }
    if (key != "headers") return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\" in http_server_config", key)));
    auto headers = Entries(*value, "headers");
    if (!headers) return std::unexpected(headers.error());
    for (const auto& [name, name_node, v] : *headers) {
      const auto allowed = std::find_if(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                                        [&](const AllowedHeader& h) { return EqualsFold(h.name, name); });
      if (allowed == kAllowedHeaders.end()) {
        return std::unexpected(At(*v, fmt::format("header \"{}\" cannot be configured; only Strict-Transport-Security, "
                                                  "Content-Security-Policy, X-Frame-Options, X-Content-Type-Options "
                                                  "and X-XSS-Protection can",
                                                  name)));
      }
      auto text = Text(*v, "a header value");
      if (!text) return std::unexpected(text.error());
      // A CR or LF inside a value would end the header line early, so every control character
      // except tab is refused.
      if (std::any_of(text->begin(), text->end(), IsControl)) {
        return std::unexpected(At(*v, fmt::format("the value of header \"{}\" contains a control character", name)));
      }
      // For limited headers the value must fold-equal one non-empty allowed value: "SAMEORIGIN"
      // passes for X-Frame-Options, "allow" fails.
      if (!allowed->values[0].empty() &&
          std::none_of(allowed->values.begin(), allowed->values.end(),
                       [&](std::string_view value) { return !value.empty() && EqualsFold(value, *text); })) {
        return std::unexpected(At(*v, fmt::format("invalid value \"{}\" for header \"{}\"", *text, name)));
      }
      // Each header is appended in file order under its canonical name; a header written twice is
      // kept twice.
      out.headers.emplace_back(allowed->name, std::move(*text));
    }
  }
  return {};
}

util::Status DecodeRateLimit(const Node& section, WebConfig& out) {
  auto entries = Entries(section, "rate_limit");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, key_node, value] : *entries) {
    if (key == "interval") {
      auto text = Text(*value, key);
      if (!text) return std::unexpected(text.error());
      // An empty or null interval leaves the interval as it was.
      if (text->empty()) continue;
      auto d = util::ParseDuration(*text);
      if (!d) return std::unexpected(At(*value, fmt::format("rate_limit interval: {}", d.error().Text())));
      if (d->count() < 0) return std::unexpected(At(*value, "rate_limit interval must not be negative"));
      out.rate_limit.interval = *d;
    } else if (key == "burst") {
      const yaml::Resolved r = value->kind == Kind::kScalar ? yaml::Resolve(*value) : yaml::Resolved{};
      // r.big marks an integer too large for the integer field, which is refused like a
      // non-number.
      if (value->kind != Kind::kScalar || (r.type != Type::kInt && r.type != Type::kNull) || r.big) {
        return std::unexpected(At(*value, "rate_limit burst must be a whole number"));
      }
      // A null burst counts as 0, which the check below refuses whenever an interval is set.
      out.rate_limit.burst = r.type == Type::kNull ? 0 : r.integer;
    } else {
      return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\" in rate_limit", key)));
    }
  }
  // Only a positive interval needs a burst; with a zero interval the burst is not checked.
  if (out.rate_limit.interval.count() > 0 && out.rate_limit.burst < 1) {
    return std::unexpected(At(section, "rate_limit needs a burst of at least 1"));
  }
  return {};
}

}  // namespace

// Reads the two digits at positions 4 and 5 without checks, so the hash must have passed
// IsBcryptHash; "$2b$10$..." gives 10.
int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  // 60 characters: a four-character prefix, two cost digits, '$', then 53 characters from the
  // bcrypt alphabet of '.', '/', letters and digits.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  // The first digit is limited to '0'..'3' and the total to 4..31, so "03" and "32" are both
  // refused.
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return c == '.' || c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// "/etc/app/web.yml" gives "/etc/app", "web.yml" gives "" and "/web.yml" gives "/"; the result
// suits JoinPath's base argument.
std::string DirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

util::Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view base_dir) {
  WebConfig out;
  auto root = yaml::ParseFirstDocument(text);
  if (!root) {
    // The YAML parser reports a document with nothing in it as the error "EOF"; that case yields a
    // default WebConfig instead of failing.
    if (root.error().Text() == "EOF") return out;  // an empty file asks for nothing
    return std::unexpected(root.error());
  }
  auto entries = Entries(**root, "the web configuration");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, key_node, value] : *entries) {
    util::Status st;
    if (key == "tls_server_config") {
      // A null tls_server_config section leaves out.tls at its default, the same as leaving the
      // key out.
      if (IsNull(*value)) continue;
      auto tls = DecodeTls(*value, base_dir);
      if (!tls) return std::unexpected(tls.error());
      out.tls = std::move(*tls);
    } else if (key == "basic_auth_users") {
      st = DecodeUsers(*value, out);
    } else if (key == "http_server_config") {
      st = DecodeHttp(*value, out);
    } else if (key == "rate_limit") {
      st = DecodeRateLimit(*value, out);
    } else {
      return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\"", key)));
    }
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace conntally::web
