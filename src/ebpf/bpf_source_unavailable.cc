// The eBPF source of a build without BPF support: Open says so.
#include "ebpf/bpf_source.h"

namespace conntally::ebpf {

bool Built() { return false; }

util::Result<std::shared_ptr<BpfSource>> Open() {
  return util::Fail(
      "--tcp.source=ebpf: this build has no eBPF support (clang, libbpf and bpftool were missing when it was built)");
}

}  // namespace conntally::ebpf
