#include "web/web_config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "config/yaml_document.h"
#include "config/yaml_resolve.h"

namespace conntally::web {
namespace {

namespace yaml = config::yaml;
using yaml::Kind;
using yaml::Node;
using Type = yaml::Resolved::Type;

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuthNames = {{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersionNames = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

constexpr std::array<std::string_view, 4> kCurveNames = {"CurveP256", "CurveP384", "CurveP521", "X25519"};

// Fields the HTTP server sets or frames itself, or that only a route may decide.
constexpr std::array<std::string_view, 12> kServerOwnedHeaders = {
    "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade", "Trailer",
    "Date",           "Content-Type",      "Content-Encoding", "Location", "Vary", "WWW-Authenticate"};

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

util::Error At(const Node& n, std::string_view what) { return util::Error(fmt::format("line {}: {}", n.line, what)); }

bool IsNull(const Node& n) { return n.kind == Kind::kScalar && yaml::Resolve(n).type == Type::kNull; }

// A scalar taken as text, as written; null is empty.
util::Result<std::string> Text(const Node& n, std::string_view key) {
  if (n.kind != Kind::kScalar) return std::unexpected(At(n, fmt::format("{} must be a text", key)));
  if (IsNull(n)) return std::string();
  return n.value;
}

util::Result<bool> Bool(const Node& n, std::string_view key) {
  const yaml::Resolved r = n.kind == Kind::kScalar ? yaml::Resolve(n) : yaml::Resolved{};
  if (n.kind != Kind::kScalar || (r.type != Type::kBool && r.type != Type::kNull)) {
    return std::unexpected(At(n, fmt::format("{} must be true or false", key)));
  }
  return r.boolean;
}

util::Result<std::vector<std::string>> TextList(const Node& n, std::string_view key) {
  std::vector<std::string> out;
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
  const Node* key;
  const Node* value;
};

// The mapping's entries, each key a text; null is an empty mapping.
util::Result<std::vector<Item>> Entries(const Node& n, std::string_view what) {
  std::vector<Item> out;
  if (IsNull(n)) return out;
  if (n.kind != Kind::kMapping) return std::unexpected(At(n, fmt::format("{} must be a mapping", what)));
  for (const auto& e : n.entries) {
    if (e.key->kind != Kind::kScalar) return std::unexpected(At(*e.key, fmt::format("a key of {} must be a text", what)));
    out.push_back(Item{e.key->value, e.key.get(), e.value.get()});
  }
  return out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (name.empty() || name.front() == '/' || base.empty()) return std::string(name);
  if (base.back() == '/') return fmt::format("{}{}", base, name);
  return fmt::format("{}/{}", base, name);
}

template <typename T, std::size_t N>
util::Result<T> Named(const Node& n, std::string_view key, const std::array<std::pair<std::string_view, T>, N>& names) {
  auto text = Text(n, key);
  if (!text) return std::unexpected(text.error());
  for (const auto& [name, value] : names) {
    if (name == *text) return value;
  }
  return std::unexpected(At(n, fmt::format("unknown {} \"{}\"", key, *text)));
}

util::Result<TlsServerConfig> DecodeTls(const Node& section, std::string_view base_dir) {
  auto entries = Entries(section, "tls_server_config");
  if (!entries) return std::unexpected(entries.error());
  TlsServerConfig tls;
  for (const auto& [key, key_node, value] : *entries) {
    const Node& v = *value;
    util::Status st;
    auto set_text = [&](std::string& out) {
      auto t = Text(v, key);
      if (!t) return util::Status(std::unexpected(t.error()));
      out = JoinPath(base_dir, *t);
      return util::Status();
    };
    if (key == "cert_file") {
      st = set_text(tls.cert_file);
    } else if (key == "key_file") {
      st = set_text(tls.key_file);
    } else if (key == "client_ca_file") {
      st = set_text(tls.client_ca_file);
    } else if (key == "client_auth_type") {
      auto a = IsNull(v) ? util::Result<ClientAuth>(ClientAuth::kNoClientCert)
                         : Named(v, "client_auth_type", kClientAuthNames);
      if (!a) return std::unexpected(a.error());
      tls.client_auth = *a;
    } else if (key == "min_version" || key == "max_version") {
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
  if (tls.cert_file.empty()) return std::unexpected(At(section, "tls_server_config needs cert_file"));
  if (tls.key_file.empty()) return std::unexpected(At(section, "tls_server_config needs key_file"));
  if (tls.max_version && *tls.max_version < tls.min_version) {
    return std::unexpected(At(section, "max_version is below min_version"));
  }
  const bool verifies = tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && tls.client_ca_file.empty()) {
    return std::unexpected(At(section, "client_auth_type verifies client certificates and needs client_ca_file"));
  }
  if (!verifies && !tls.client_ca_file.empty()) {
    return std::unexpected(At(section, "client_ca_file is set but client_auth_type does not verify certificates"));
  }
  return tls;
}

util::Status DecodeUsers(const Node& section, WebConfig& out) {
  auto entries = Entries(section, "basic_auth_users");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [user, key_node, value] : *entries) {
    if (user.find(':') != std::string::npos) {
      return std::unexpected(At(*value, fmt::format("user name \"{}\" contains \":\"", user)));
    }
    auto hash = Text(*value, "a password hash");
    if (!hash) return std::unexpected(hash.error());
    if (!IsBcryptHash(*hash)) return std::unexpected(At(*value, fmt::format("the hash of user \"{}\" is not bcrypt", user)));
    out.users.emplace_back(user, std::move(*hash));
  }
  std::sort(out.users.begin(), out.users.end());
  return {};
}

util::Status DecodeHttp(const Node& section, WebConfig& out) {
  auto entries = Entries(section, "http_server_config");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, key_node, value] : *entries) {
    if (key != "headers") return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\" in http_server_config", key)));
    auto headers = Entries(*value, "headers");
    if (!headers) return std::unexpected(headers.error());
    for (const auto& [name, name_node, v] : *headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
        return std::unexpected(At(*v, fmt::format("\"{}\" is not a header field name", name)));
      }
      for (std::string_view owned : kServerOwnedHeaders) {
        if (EqualsFold(name, owned)) {
          return std::unexpected(At(*v, fmt::format("header \"{}\" is set by the server and cannot be configured", name)));
        }
      }
      auto text = Text(*v, "a header value");
      if (!text) return std::unexpected(text.error());
      if (text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected(At(*v, fmt::format("the value of header \"{}\" contains a line break or NUL", name)));
      }
      out.headers.emplace_back(name, std::move(*text));
    }
  }
  return {};
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return c == '.' || c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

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
    if (root.error().Text() == "EOF") return out;  // an empty file asks for nothing
    return std::unexpected(root.error());
  }
  auto entries = Entries(**root, "the web configuration");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, key_node, value] : *entries) {
    util::Status st;
    if (key == "tls_server_config") {
      if (IsNull(*value)) continue;
      auto tls = DecodeTls(*value, base_dir);
      if (!tls) return std::unexpected(tls.error());
      out.tls = std::move(*tls);
    } else if (key == "basic_auth_users") {
      st = DecodeUsers(*value, out);
    } else if (key == "http_server_config") {
      st = DecodeHttp(*value, out);
    } else {
      return std::unexpected(At(*key_node, fmt::format("unknown key \"{}\"", key)));
    }
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace conntally::web
