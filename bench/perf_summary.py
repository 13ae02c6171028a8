#!/usr/bin/python3
"""Summarises a `perf record --call-graph dwarf` profile of conn_tally: where the samples of
chosen threads fall, by the part of the daemon's work they belong to and by what the
innermost frame was doing.

    /usr/bin/python3 bench/perf_summary.py perf.data [--tid 123,124] [--exclude-tid 125] [--top 25]

The summary itself is benchlib's (perf_summarise), which daemon_vs_peers.py --perf also uses
on the profiles it records; this runs it on any profile of the daemon.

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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import perf_markdown, perf_summarise  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", help="perf.data recorded with --call-graph dwarf")
    parser.add_argument("--tid", default="", help="comma-separated thread ids (default: all)")
    parser.add_argument("--exclude-tid", default="", help="comma-separated thread ids to leave out")
    parser.add_argument("--top", type=int, default=25, help="symbols in the self-time table")
    args = parser.parse_args()
    tids = [int(t) for t in args.tid.split(",") if t]
    exclude = [int(t) for t in args.exclude_tid.split(",") if t]
    print(perf_markdown(perf_summarise(args.data, tids, args.top, exclude)))


if __name__ == "__main__":
    sys.exit(main())
