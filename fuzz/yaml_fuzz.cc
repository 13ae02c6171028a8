// Fuzz target: arbitrary bytes as a configuration file, through parsing, scalar typing
// and decoding into the configuration records. Nothing may crash, hang, leak or read
// out of bounds, and decoding must be a function of its input alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/yaml_decode.h"
#include "yaml/yaml_document.h"
#include "yaml/yaml_resolve.h"

namespace {

using namespace conntally::config;
namespace yaml = conntally::yaml;

// Types every distinct scalar of the tree once, however often aliases repeat it.
void ResolveAll(const yaml::Node& root) {
  std::unordered_set<const yaml::Node*> seen;
  std::vector<const yaml::Node*> todo{&root};
  while (!todo.empty()) {
    const yaml::Node* n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    if (n->kind == yaml::Kind::kScalar) (void)yaml::Resolve(*n);
    for (const auto& item : n->items) todo.push_back(item.get());
    for (const auto& e : n->entries) {
      todo.push_back(e.key.get());
      todo.push_back(e.value.get());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto root = yaml::ParseFirstDocument(input)) ResolveAll(**root);
  if (size <= 64) (void)yaml::ResolvePlain(input);

  Config first = defaultConfig;
  Config second = defaultConfig;
  const auto a = DecodeYaml(input, first);
  const auto b = DecodeYaml(input, second);
  if (a.has_value() != b.has_value() || !(first == second) || (!a && a.error() != b.error())) std::abort();

  conntally::logging::Config log;
  (void)DecodeYaml(input, log);
  TCPConfig tcp;
  (void)DecodeYaml(input, tcp);
  return 0;
}
