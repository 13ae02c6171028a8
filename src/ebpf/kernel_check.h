// What the BPF program needs of the kernel, looked up in the kernel's BTF by type and
// member name (never by the version string, which backports make meaningless).
#pragma once

#include <string>

struct btf;

namespace conntally::ebpf {

// The first thing `vmlinux` lacks that the program needs, named for an error message, or
// empty: the tracepoint inet_sock_set_state, the TCP iterator, per-program recursion
// statistics, and an iterator that shows each socket under its lock (5.15).
std::string MissingKernelFeature(const btf* vmlinux);

}  // namespace conntally::ebpf
