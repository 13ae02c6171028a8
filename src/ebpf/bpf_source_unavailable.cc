// The eBPF source of a build without BPF support: Open says so.
#include "ebpf/bpf_source.h"

namespace conntally::ebpf {
namespace {

constexpr const char* kUnavailable =
    "--tcp.source=ebpf: this build has no eBPF support (clang, libbpf and bpftool were missing when it was built)";

}  // namespace

bool Built() { return false; }

BpfSource* ProcessSource() { return nullptr; }

util::Result<std::shared_ptr<BpfSource>> Open(bool, std::uint32_t) { return util::Fail(kUnavailable); }

util::Result<BpfSource*> OpenProcessSource(bool, std::uint32_t) { return util::Fail(kUnavailable); }

}  // namespace conntally::ebpf
