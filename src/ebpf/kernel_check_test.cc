/*
 * Tests MissingKernelFeature against small BTF objects built in memory, each holding every type
 * and member the check looks for except the one a row names. The check must then name that one
 * feature, or return empty when nothing is left out.
 */
#include "ebpf/kernel_check.h"

#include <bpf/btf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace conntally::ebpf {
namespace {

struct BtfDeleter {
  void operator()(btf* b) const { btf__free(b); }
};

// A kernel's BTF with the types the program needs, less the one named `left_out`.
std::unique_ptr<btf, BtfDeleter> KernelTypes(const std::string& left_out) {
  // btf__add_field appends to the struct added most recently, so both cnt and misses land in
  // bpf_prog_stats, at bit offsets 0 and 64. That is also why bpf_tcp_iter_state is added only
  // after them.
  std::unique_ptr<btf, BtfDeleter> b(btf__new_empty());
  const int u64 = btf__add_int(b.get(), "u64", 8, 0);
  if (left_out != "tracepoint") btf__add_typedef(b.get(), "btf_trace_inet_sock_set_state", u64);
  if (left_out != "iterator") btf__add_struct(b.get(), "bpf_iter__tcp", 8);
  btf__add_struct(b.get(), "bpf_prog_stats", 16);
  btf__add_field(b.get(), "cnt", u64, 0, 0);
  if (left_out != "misses") btf__add_field(b.get(), "misses", u64, 64, 0);
  if (left_out != "locking iterator") btf__add_struct(b.get(), "bpf_tcp_iter_state", 72);
  return b;
}

TEST(KernelCheckTest, NamesTheFirstMissingFeature) {
  const struct {
    std::string left_out;
    std::string named;
  } cases[] = {
      {"", ""},
      {"tracepoint", "the tracepoint sock:inet_sock_set_state"},
      {"iterator", "the TCP socket iterator (struct bpf_iter__tcp, Linux 5.9)"},
      {"misses", "per-program recursion statistics (bpf_prog_stats.misses, Linux 5.12)"},
      // 5.12 to 5.14: the iterator is there but shows sockets without their lock.
      {"locking iterator", "a TCP socket iterator that locks each socket (struct bpf_tcp_iter_state, Linux 5.15)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissingKernelFeature(KernelTypes(c.left_out).get()), c.named) << c.left_out;
  }
}

}  // namespace
}  // namespace conntally::ebpf
