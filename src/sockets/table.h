// Socket tables: reading the kernel's TCP socket tables ("/proc/net/tcp" for IPv4,
// "/proc/net/tcp6" for IPv6) into ConnEntry rows.
//
// A table is one column-header line, which is skipped unread, followed by one row per
// socket. In a row the text from the first "#" on is dropped and the rest is split at runs
// of white space; fields are counted from 0 (the slot number, not kept). Field 1 is the
// local and field 2 the remote "<address>:<port>" pair in hexadecimal, the address as
// 8 digits (IPv4) or 32 digits (IPv6) that the kernel printed as 32-bit words in the host's
// byte order, the port as at most 16 bits. Field 3 is the state (hexadecimal, at most
// 8 bits), field 7 the uid (decimal, at most 32 bits), field 9 the inode (kept as text). A
// row needs at least 12 fields.
//
// Any fault — a malformed row, a line of 65536 bytes or more, an open or read error — ends
// the read with an error and no rows. The predicate is called once per decoded row, in file
// order; the rows it accepts are returned in that order.
//
// A table file is read through a window of 256 KiB: each read call asks for what is free
// of it, and the complete lines are decoded at once, before the next call. For a socket
// table the kernel returns at most one page of rows per call and resumes every call where
// the last one stopped (rows may shift or repeat between calls while connections come and
// go), so the calls are the same whatever a reader's buffer size; decoding as the rows
// arrive keeps nothing of the table's text but an incomplete last line, so a read
// touches no memory in proportion to the table beside its rows. A table of the process
// file system ends at the first read call that returns clearly less than a page (asking
// once more would cost the kernel another walk of its connection hash table); any other
// file ends at a call that returns nothing. Windows are kept for later reads (two, shared
// by all threads), and so is the row count of a file's last read, to size the next list.
// The rows own everything they hold.
//
// A large table (one whose last read met 2048 lines or more) is decoded on
// the thread's companion (util::Companion) while the reading thread waits for the kernel: the window is then two
// halves, one being filled by read calls while the other is decoded. The kernel's work on
// a socket table dwarfs the decoding, so the decoding then adds almost nothing to the time
// a read takes. The predicate is called from that thread, one row after another in file
// order, never from two threads at once.
//
// Functions without shared state apart from the kept windows and counts; safe to call
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/conn_entry.h"
#include "util/error.h"

namespace conntally::sockets {

// The longest line a table may hold, its line break not counted.
inline constexpr std::size_t kMaxLineLength = 65535;

// Decodes a whole table held in memory.
util::Result<std::vector<ConnEntry>> ParseTable(std::string_view table, const Predicate& keep);

// Reads the table file at `path` and decodes it.
util::Result<std::vector<ConnEntry>> ReadTable(const std::string& path, const Predicate& keep);

// Where the rows of a table are decoded while it is read: on the reading thread, on a
// second thread (the predicate is then called there, the reading thread waiting meanwhile),
// or, for kAuto, on a second thread when the last read of the file met a large table.
// The result is the same either way.
enum class ReadMode { kAuto, kSerial, kConcurrent };
util::Result<std::vector<ConnEntry>> ReadTable(const std::string& path, const Predicate& keep, ReadMode mode);

// "/proc/net/tcp" and "/proc/net/tcp6".
util::Result<std::vector<ConnEntry>> readTCP4Table(const Predicate& keep);
util::Result<std::vector<ConnEntry>> readTCP6Table(const Predicate& keep);

// The same tables under another mount point of the process file system:
// "<proc_root>/net/tcp" and "<proc_root>/net/tcp6".
util::Result<std::vector<ConnEntry>> readTCP4Table(std::string_view proc_root, const Predicate& keep);
util::Result<std::vector<ConnEntry>> readTCP6Table(std::string_view proc_root, const Predicate& keep);

}  // namespace conntally::sockets
