#!/usr/bin/python3
"""Summarises a `perf record --call-graph dwarf` profile of conn_tally: where the samples of
chosen threads fall, by the part of the daemon's work they belong to and by what the
innermost frame was doing.

    /usr/bin/python3 bench/perf_summary.py perf.data [--tid 123,124] [--exclude-tid 125] [--top 25]

daemon_vs_peers.py --perf uses it on the profiles it records; it also runs on its own on any
profile of the daemon.

Part (from the innermost frame outwards, the first frame that names one): reading and
decoding the table (conntally::sockets, the kernel's read included), the tally pass
(countSockInfo, firstSeen), building the samples (Collect), the registry's gather (checks,
grouping, sort), text encoding, gzip, the HTTP server, the middleware and routes,
logging, or none of these.

Innermost frame: in the kernel, producing the socket table (seq_read and below), a page
fault, or the system call it serves (sendmsg, epoll_wait, futex, ...); in user space,
malloc and free, memory copying and comparing, deflate, or the daemon's own code by
directory (sockets, metrics, prom, http, server, logging).
"""

import argparse
import collections
import functools
import re
import subprocess
import sys

FRAME = re.compile(r"^\t\s*([0-9a-f]+)\s+(.*)\s+\(([^()]*)\)$")

# Parts of the work, tried on each frame from the innermost outwards; the first that matches
# names the sample's part.
PARTS = [
    ("read + decode table (sockets)", re.compile(r"conntally::sockets::|readTCP[46]Table")),
    ("tally (countSockInfo, firstSeen)", re.compile(r"countSockInfo|FirstSeen|TallyPass|KeyTable|SortByText|TextOrder|"
                                                    r"conntally::metrics::\w*[Tt]ally")),
    ("build samples (Collect)", re.compile(r"::Collect\b|NewConstMetric|ConstMetric|baseMetrics|"
                                           r"conntally::prom::(Sample|LabelPair)::")),
    ("registry gather (checks, sort)", re.compile(r"conntally::prom::Registry::|SampleLess|conntally::prom::Gather|"
                                                  r"Gathering::")),
    ("text encoding", re.compile(r"conntally::prom::(EncodeText|AppendValue|FormatValue|Encode\b|WriteText)")),
    ("gzip", re.compile(r"conntally::prom::(\w+::)*Gzip|\bdeflate|isal_|zlib")),
    ("exposition handler, other", re.compile(r"conntally::prom::")),
    ("HTTP server (sessions, beast/asio)", re.compile(r"conntally::http::|boost::beast|boost::asio")),
    ("middleware and routes", re.compile(r"conntally::server::")),
    ("logging", re.compile(r"conntally::logging::")),
    ("helper thread hand-off", re.compile(r"conntally::util::Companion")),
    ("connection metrics, other", re.compile(r"conntally::metrics::")),
]

TABLE_READ = re.compile(r"^(seq_read|tcp[46]?_seq_|tcp_seq_|established_get|listening_get|get_tcp[46]_sock)")
PAGE_FAULT = re.compile(r"^(asm_exc_page_fault|exc_page_fault|do_user_addr_fault|handle_mm_fault)")
SYSCALL_PREFIX = re.compile(r"^(__x64_sys_|__do_sys_|__se_sys_|ksys_|__sys_|do_sys_)")
MALLOC = re.compile(r"^(malloc|free|cfree|realloc|calloc|_int_malloc|_int_free|_int_realloc|malloc_consolidate|"
                    r"sysmalloc|tcache_\w+|__libc_(malloc|free|calloc|realloc)|operator new|operator delete|"
                    r"unlink_chunk|alloc_perturb|__GI___libc_(malloc|free)|_dl_\w+)")
MEMORY = re.compile(r"^(__)?(memcpy|memmove|memset|memcmp|memchr|strlen|__memcpy|__memmove|__memset|__memcmp|"
                    r"__memchr|__strlen|bcmp)")


@functools.lru_cache(maxsize=None)
def short(symbol):
    """A symbol without template arguments and parameter lists."""
    s = symbol.replace("(anonymous namespace)", "{anon}")
    s = re.sub(r"\+0x[0-9a-f]+$", "", s)
    for pattern in (r"<[^<>]*>", r"\([^()]*\)"):
        for _ in range(20):
            t = re.sub(pattern, "", s)
            if t == s:
                break
            s = t
    return s.replace("{anon}", "(anon)")


def samples(data, tids=(), exclude=()):
    """Yields (tid, frames) per sample of the threads in tids (all when empty) but those in
    exclude; frames innermost first, each (symbol, dso)."""
    cmd = ["perf", "script", "-i", data, "-F", "tid,ip,sym,dso"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    tid, frames = None, []
    try:
        for line in proc.stdout:
            if not line.strip():
                if tid is not None and (not tids or tid in tids) and tid not in exclude:
                    yield tid, frames
                tid, frames = None, []
                continue
            if line.startswith("\t"):
                m = FRAME.match(line.rstrip("\n"))
                if m and tid is not None:
                    frames.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(2)), m.group(3)))
            else:
                try:
                    tid = int(line.split()[0])
                except (ValueError, IndexError):
                    tid = None
        if tid is not None and (not tids or tid in tids) and tid not in exclude:
            yield tid, frames
    finally:
        proc.stdout.close()
        proc.wait(600)


def is_kernel(dso):
    return dso.startswith("[kernel") or dso.endswith(".ko") or dso == "[vdso]"


def part_of(frames):
    for symbol, _ in frames:
        name_only = short(symbol)  # a template argument names no part
        for name, pattern in PARTS:
            if pattern.search(name_only):
                return name
    return "other"


def innermost(frames):
    """What the innermost frame was doing."""
    if not frames:
        return "unknown"
    symbol, dso = frames[0]
    if is_kernel(dso):
        kernel = [s for s, d in frames if is_kernel(d)]
        if any(TABLE_READ.match(s) for s in kernel):
            return "kernel: producing the socket table"
        if any(PAGE_FAULT.match(s) for s in kernel):
            return "kernel: page faults"
        for i, s in enumerate(kernel):
            if s.startswith("do_syscall_64") and i > 0:
                call = next((k for k in reversed(kernel[:i]) if SYSCALL_PREFIX.match(k)), None)
                if call:
                    return "kernel: " + SYSCALL_PREFIX.sub("", call)
                # Samples are taken when interrupts are enabled again: time spent with them off
                # lands on the syscall entry or exit.
                return "kernel: system call entry and exit"
        return "kernel: other (interrupts, scheduler, return to user)"
    if dso == "inlined":
        dso = next((d for _, d in frames if d != "inlined"), dso)
    name = symbol.split("@")[0]
    if MALLOC.match(name):
        return "malloc/free"
    if MEMORY.match(name):
        return "memcpy/memset/memcmp"
    if "libz" in dso or "libisal" in dso:
        return "deflate (zlib, ISA-L)"
    if "libfmt" in dso:
        return "fmt (formatting)"
    if symbol.startswith("boost::"):
        return "boost.asio/beast"
    if dso.endswith("conn_tally"):
        for s, _ in frames:
            m = re.match(r"conntally::(\w+)::", s)
            if m:
                return f"conn_tally: {m.group(1)}"
            if s.startswith("boost::"):
                return "boost.asio/beast"
    if "libstdc++" in dso:
        return "libstdc++"
    if "libc.so" in dso:
        return "libc, other"
    return f"other ({dso.rsplit('/', 1)[-1]})"


def summarise(data, tids=(), top=25, exclude=()):
    """The samples of the threads in tids (all when empty) but those in exclude: {"samples": n,
    "threads": n, "parts": [(name, share, kernel share, faults share, malloc share)],
    "innermost": [(what, share)], "self": [(symbol, dso, share)]}"""
    tids, exclude = set(tids), set(exclude)
    threads = set()
    total = 0
    parts = collections.Counter()
    kernel = collections.Counter()
    faults = collections.Counter()
    malloc = collections.Counter()
    inner = collections.Counter()
    own = collections.Counter()
    for tid, frames in samples(data, tids, exclude):
        total += 1
        threads.add(tid)
        part, what = part_of(frames), innermost(frames)
        parts[part] += 1
        inner[what] += 1
        if what.startswith("kernel"):
            kernel[part] += 1
        if what == "kernel: page faults":
            faults[part] += 1
        if what == "malloc/free":
            malloc[part] += 1
        if frames:
            symbol, dso = frames[0]
            own[(short(symbol), dso.rsplit("/", 1)[-1])] += 1
    if total == 0:
        return {"samples": 0, "threads": 0, "parts": [], "innermost": [], "self": []}
    return {
        "samples": total,
        "threads": len(threads),
        "parts": [(p, n / total, kernel[p] / total, faults[p] / total, malloc[p] / total)
                  for p, n in parts.most_common()],
        "innermost": [(w, n / total) for w, n in inner.most_common()],
        "self": [(s, d, n / total) for (s, d), n in own.most_common(top)],
    }


def markdown(summary):
    """The summary as three Markdown tables."""
    lines = [f"{summary['samples']:,} samples in {summary['threads']} threads.", "",
             "| part of the work | share | of which kernel | of which page faults | of which malloc/free |",
             "|---|---:|---:|---:|---:|"]
    lines += [f"| {p} | {s:.1%} | {k:.1%} | {f:.1%} | {m:.1%} |" for p, s, k, f, m in summary["parts"]]
    lines += ["", "| innermost frame | share |", "|---|---:|"]
    lines += [f"| {w} | {s:.1%} |" for w, s in summary["innermost"]]
    lines += ["", "| symbol (self) | object | share |", "|---|---|---:|"]
    lines += [f"| `{s[:110]}` | {d} | {v:.1%} |" for s, d, v in summary["self"]]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="perf.data recorded with --call-graph dwarf")
    parser.add_argument("--tid", default="", help="comma-separated thread ids (default: all)")
    parser.add_argument("--exclude-tid", default="", help="comma-separated thread ids to leave out")
    parser.add_argument("--top", type=int, default=25, help="symbols in the self-time table")
    args = parser.parse_args()
    tids = [int(t) for t in args.tid.split(",") if t]
    exclude = [int(t) for t in args.exclude_tid.split(",") if t]
    print(markdown(summarise(args.data, tids, args.top, exclude)))


if __name__ == "__main__":
    sys.exit(main())
