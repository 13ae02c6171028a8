// SPDX-License-Identifier: GPL-2.0
/* Counts the TCP sockets that are ESTABLISHED or LISTEN, per network namespace, address
 * family, local address and port, as the kernel changes their states.
 *
 * The programs keep one set of counts:
 *   on_state_change         tp_btf/inet_sock_set_state, every state change of every socket;
 *   on_state_change_nested  the same tracepoint, attached after it: counts the changes the
 *                           kernel kept from on_state_change because that program was
 *                           already running on the CPU (a softirq that interrupted it);
 *   seed                    iter/tcp, run by the loader after the others are attached, once
 *                           per network namespace, over the sockets that existed before;
 *                           and again where a listener waits for its port (below).
 * Each socket carries a mark in its local storage (sock_marks) saying whether it is in
 * the counts and under which key. A socket is added when it is seen in a counted state
 * without the mark and taken out when it leaves that state with the mark; the mark is
 * flipped with a compare-and-swap, so a socket that several programs see is counted once.
 * The iterator looks at a socket under the socket's lock, which its state changes also
 * take, so the state it reads stays the socket's state until it has set the mark. A
 * socket whose addition fails loses its mark again, so its later exit takes nothing away.
 *
 * The kernel runs a tracing program at most once per CPU at a time: a run that would
 * nest is skipped and counted in the program's recursion_misses. on_state_change notes
 * in `running` (per CPU) that it runs; the nested copy does the work only when it finds
 * that note, that is exactly for the changes its twin was kept from, and counts them in
 * `recovered`. So on_state_change's recursion_misses less `recovered` is what neither
 * copy counted.
 *
 * listen() without bind() changes the socket to LISTEN before the kernel chooses its
 * port. Such a listener is not counted then but noted in `waiting_listeners` with its
 * namespace; the loader, finding the note, walks that namespace again, and the walk
 * counts the listener under its port and takes the note away (as does its leaving LISTEN).
 *
 * A count that falls to zero is removed, so the counts hold only keys in use. The removal
 * marks the entry dead under its lock before deleting it; an addition that meets a dead
 * entry tries again once it has gone. Whatever cannot be counted adds one to the missed
 * counter of its reason (the counts are full; the kernel has no memory for an entry or a
 * mark; the program met itself: a lock held by an interrupted run, an entry that kept
 * being removed), and that socket stays out of the counts for its whole life. */
#include "kernel_types.h"

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define TCP_ESTABLISHED 1
#define TCP_LISTEN 10
#define TCP_SYN_RECV 3
#define E2BIG 7
#define ENOMEM 12
#define EEXIST 17

char LICENSE[] SEC("license") = "GPL";

/* One group of counted sockets. The address holds 4 bytes for AF_INET, 16 for AF_INET6,
 * in network order, the rest zero. */
struct count_key {
  __u32 netns;
  __u8 family;
  __u8 state;
  __u16 port;
  __u8 addr[16];
};

struct count_value {
  struct bpf_spin_lock lock;
  __u32 dead;
  __s64 count;
};

struct sock_mark {
  struct count_key key;
  __u64 counted;
};

/* Only this network namespace (its inode number); 0 counts every one. Set by the loader
 * before the programs load. */
const volatile __u32 target_netns = 0;

/* Sockets that could not be counted, by reason. */
__u64 missed_full = 0;
__u64 missed_no_memory = 0;
__u64 missed_recursion = 0;
/* State changes on_state_change_nested counted for its twin. */
__u64 recovered = 0;
/* Keys added to the counts that new_keys had no room for. */
__u64 new_keys_lost = 0;

enum add_result { ADDED = 0, FULL, NO_MEMORY, RECURSION };

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 262144);
  __type(key, struct count_key);
  __type(value, struct count_value);
} counts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct sock_mark);
} sock_marks SEC(".maps");

/* Every key as it is added to the counts, so that a reader that knows the keys in use
 * looks them up one by one instead of sweeping the whole map. */
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} new_keys SEC(".maps");

/* Listeners still without a port (by address), each with its namespace's inode. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u64);
  __type(value, __u32);
} waiting_listeners SEC(".maps");

/* Per CPU: whether on_state_change is running there. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} running SEC(".maps");

static __always_inline void note_missed(enum add_result why) {
  if (why == FULL) __sync_fetch_and_add(&missed_full, 1);
  if (why == NO_MEMORY) __sync_fetch_and_add(&missed_no_memory, 1);
  if (why == RECURSION) __sync_fetch_and_add(&missed_recursion, 1);
}

static __always_inline enum add_result count_add(const struct count_key *key, __s64 delta) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct count_value *value = bpf_map_lookup_elem(&counts, key);
    if (!value) {
      /* Taking out of a key that is gone cannot happen while the marks hold. */
      if (delta < 0) return ADDED;
      struct count_value fresh = {.dead = 0, .count = delta};
      long err = bpf_map_update_elem(&counts, key, &fresh, BPF_NOEXIST);
      if (err == 0) {
        if (bpf_ringbuf_output(&new_keys, (void *)key, sizeof(*key), 0) != 0) __sync_fetch_and_add(&new_keys_lost, 1);
        return ADDED;
      }
      if (err == -EEXIST) continue;
      if (err == -E2BIG) return FULL;
      if (err == -ENOMEM) return NO_MEMORY;
      return RECURSION; /* -EBUSY: the bucket's lock is held by a run this one interrupted */
    }
    int done = 0, drop = 0;
    bpf_spin_lock(&value->lock);
    if (!value->dead) {
      value->count += delta;
      done = 1;
      if (value->count <= 0) {
        value->dead = 1;
        drop = 1;
      }
    }
    bpf_spin_unlock(&value->lock);
    if (drop) bpf_map_delete_elem(&counts, key);
    if (done) return ADDED;
  }
  return RECURSION;
}

/* The key of a socket in `state`; false when the socket is not one to count. */
static __always_inline int make_key(struct sock *sk, int state, struct count_key *key) {
  if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
  __u32 netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
  if (target_netns != 0 && netns != target_netns) return 0;
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  __builtin_memset(key, 0, sizeof(*key));
  if (family == AF_INET) {
    __be32 addr = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    __builtin_memcpy(key->addr, &addr, 4);
  } else if (family == AF_INET6) {
    BPF_CORE_READ_INTO(&key->addr, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
  } else {
    return 0;
  }
  key->netns = netns;
  key->family = (__u8)family;
  key->state = (__u8)state;
  key->port = BPF_CORE_READ(sk, __sk_common.skc_num);
  return 1;
}

static __always_inline int counted_state(int state) { return state == TCP_ESTABLISHED || state == TCP_LISTEN; }

/* The socket is in a counted state: count it unless it is already. */
static __always_inline void enter(struct sock *sk, int state) {
  struct count_key key;
  if (!make_key(sk, state, &key)) return;
  /* A listener without a port yet gets it right after its change to LISTEN; a walk
   * counts it then. */
  if (state == TCP_LISTEN && key.port == 0) {
    __u64 at = (__u64)sk;
    if (bpf_map_update_elem(&waiting_listeners, &at, &key.netns, BPF_ANY) != 0) note_missed(FULL);
    return;
  }
  struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!mark) {
    note_missed(NO_MEMORY);
    return;
  }
  if (mark->counted) return;
  mark->key = key;
  if (__sync_val_compare_and_swap(&mark->counted, 0, 1) != 0) return;
  enum add_result added = count_add(&key, 1);
  if (added != ADDED) {
    /* Not in the counts, so its exit must take nothing out of them. */
    __sync_val_compare_and_swap(&mark->counted, 1, 0);
    note_missed(added);
  }
}

/* The socket leaves a counted state: take it out if it is counted. */
static __always_inline void leave(struct sock *sk) {
  struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, 0);
  if (!mark) return;
  if (__sync_val_compare_and_swap(&mark->counted, 1, 0) != 1) return;
  struct count_key key = mark->key;
  count_add(&key, -1);
}

static __always_inline void forget_waiting(struct sock *sk) {
  __u64 at = (__u64)sk;
  bpf_map_delete_elem(&waiting_listeners, &at);
}

/* Connections accepted since the program was loaded: passive opens reaching ESTABLISHED,
 * per namespace, family and local port. Never taken down; a port beyond the map's room
 * is not counted. */
struct accept_key {
  __u32 netns;
  __u8 family;
  __u8 pad;
  __u16 port;
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, struct accept_key);
  __type(value, __u64);
} accepted SEC(".maps");

static __always_inline void count_accepted(struct sock *sk) {
  struct count_key key;
  if (!make_key(sk, TCP_ESTABLISHED, &key)) return;
  struct accept_key at = {.netns = key.netns, .family = key.family, .pad = 0, .port = key.port};
  __u64 *n = bpf_map_lookup_elem(&accepted, &at);
  if (!n) {
    __u64 one = 1;
    if (bpf_map_update_elem(&accepted, &at, &one, BPF_NOEXIST) == 0) return;
    n = bpf_map_lookup_elem(&accepted, &at);
    if (!n) return;
  }
  __sync_fetch_and_add(n, 1);
}

static __always_inline void state_change(__u64 *ctx) {
  struct sock *sk = (struct sock *)ctx[0];
  int old_state = (int)ctx[1];
  int new_state = (int)ctx[2];
  if (old_state == new_state) return;
  if (old_state == TCP_LISTEN) forget_waiting(sk);
  if (counted_state(old_state)) leave(sk);
  if (counted_state(new_state)) enter(sk, new_state);
  if (old_state == TCP_SYN_RECV && new_state == TCP_ESTABLISHED) count_accepted(sk);
}

SEC("tp_btf/inet_sock_set_state")
int on_state_change(__u64 *ctx) {
  __u32 zero = 0;
  __u32 *active = bpf_map_lookup_elem(&running, &zero);
  if (active) *active = 1;
  state_change(ctx);
  if (active) *active = 0;
  return 0;
}

SEC("tp_btf/inet_sock_set_state")
int on_state_change_nested(__u64 *ctx) {
  __u32 zero = 0;
  __u32 *active = bpf_map_lookup_elem(&running, &zero);
  /* Without the note, on_state_change has just seen this change itself. */
  if (!active || !*active) return 0;
  __sync_fetch_and_add(&recovered, 1);
  state_change(ctx);
  return 0;
}

SEC("iter/tcp")
int seed(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) return 0;
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  struct sock *sk = (struct sock *)tp;
  int state = BPF_CORE_READ(sk, __sk_common.skc_state);
  if (state == TCP_LISTEN && BPF_CORE_READ(sk, __sk_common.skc_num) != 0) forget_waiting(sk);
  if (counted_state(state)) enter(sk, state);
  return 0;
}
