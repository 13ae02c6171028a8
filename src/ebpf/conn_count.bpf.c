// SPDX-License-Identifier: GPL-2.0
/* Counts the TCP sockets that are ESTABLISHED or LISTEN, per network namespace, address
 * family, local address and port, as the kernel changes their states.
 *
 *   on_state_change  tp_btf/inet_sock_set_state, every state change of every socket;
 *   walk             iter/tcp, run by the loader over one network namespace's sockets: at
 *                    start, where a listener waits for its port, and to repair the counts.
 *
 * A state change into ESTABLISHED or LISTEN adds one to the socket's key, a change out of
 * it takes one away, the key worked out from the socket each time (its address and port
 * do not change while it is in either state).
 *
 * The walks recount. The kernel runs a tracing program at most once per CPU at a time; a
 * change that would nest (a softirq interrupting the program) is skipped and only counted
 * in the program's recursion_misses, so a close can be lost and its socket stay in the
 * counts. Before each walk the loader raises `gen` and sets `walking`; every socket in a
 * counted state the walk meets, and every socket that enters one while `walking`, gets a
 * mark in its local storage (sock_marks) with `gen`, and adds one to `walked` of its key;
 * a marked socket of that walk leaving takes it away again. The iterator looks at a socket
 * under the socket's lock, which its state changes also take. When the walk ends, `walked`
 * of each key of the namespace is exactly its sockets that still live, so the last call of
 * the walk sets `count` to it, adds what that changed to settled_added / settled_removed,
 * and removes the keys left at zero. The programs never remove a key otherwise. The first
 * walk of a namespace counts the sockets that were there before the program.
 *
 * A socket whose addition fails gets a mark saying it is not counted, so that its leaving
 * takes nothing away; the next walk counts it.
 *
 * A removed element is reused by the map at once, possibly for another key, while a
 * program that looked it up earlier may still hold it: each value therefore carries its
 * own key and is changed only under its lock, after checking that key and that it is not
 * dead (being removed).
 *
 * listen() without bind() changes the socket to LISTEN before the kernel chooses its
 * port. Such a listener is noted in `waiting_listeners` with its namespace, not counted;
 * the loader, finding the note, walks that namespace again, which counts it under its
 * port.
 *
 * Whatever cannot be counted adds one to the missed counter of its reason; the loader
 * then walks again, which counts the socket once there is room. Each namespace other than
 * the loader's own holds at most a share of the keys, so none can fill the map. */
#include "kernel_types.h"

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define TCP_ESTABLISHED 1
#define TCP_CLOSE 7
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
} __attribute__((aligned(8)));

/* `dead` comes last: a reused element gets its new key before it stops being dead. */
struct count_value {
  struct bpf_spin_lock lock;
  __u32 walked_gen; /* the walk `walked` belongs to */
  __s32 count;
  __s32 walked;
  struct count_key key;
  __u32 dead;
  __u32 unused;
};

struct sock_mark {
  __u32 gen;       /* the last walk that counted it in `walked` */
  __u32 uncounted; /* its addition failed */
};

/* Only this network namespace (its inode number); 0 counts every one. Set by the loader
 * before the programs load. */
const volatile __u32 target_netns = 0;
/* The loader's own namespace, which has no share but the whole map. */
const volatile __u32 own_netns = 0;
/* Keys any other namespace may hold, and all of them together. */
const volatile __s64 namespace_share = 65536;
const volatile __s64 others_share = 229376;

/* Sockets that could not be counted, by reason. */
__u64 missed_full = 0;
__u64 missed_no_memory = 0;
__u64 missed_busy = 0;
__u64 missed_waiting = 0;
/* The current walk's number and namespace, and whether it runs, set by the loader. */
__u32 gen = 0;
__u32 walk_netns = 0;
__u32 walking = 0;
/* What the ends of the walks corrected: sockets counted that had gone, and the reverse. */
__u64 settled_removed = 0;
__u64 settled_added = 0;
/* Keys added to the counts that new_keys had no room for. */
__u64 new_keys_lost = 0;
/* Keys held by namespaces other than own_netns. */
__s64 others_keys = 0;

enum add_result { ADDED = 0, FULL, NO_MEMORY, BUSY };

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 262144);
  __type(key, struct count_key);
  __type(value, struct count_value);
} counts SEC(".maps");

/* Keys per namespace other than own_netns. Never removed: an entry stays where it is. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, __s64);
} namespace_keys SEC(".maps");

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

static __always_inline void note_missed(enum add_result why) {
  if (why == FULL) __sync_fetch_and_add(&missed_full, 1);
  if (why == NO_MEMORY) __sync_fetch_and_add(&missed_no_memory, 1);
  if (why == BUSY) __sync_fetch_and_add(&missed_busy, 1);
}

static __always_inline int same_key(const struct count_key *a, const struct count_key *b) {
  const __u32 *x = (const __u32 *)a;
  const __u32 *y = (const __u32 *)b;
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3] && x[4] == y[4] && x[5] == y[5];
}

/* Whether walk `a` comes after walk `b`. */
static __always_inline int later(__u32 a, __u32 b) { return (__s32)(a - b) > 0; }

/* Takes a key for namespace `netns` out of its share; false when the share is used up. */
static __always_inline int take_share(__u32 netns) {
  if (netns == own_netns) return 1;
  __s64 *held = bpf_map_lookup_elem(&namespace_keys, &netns);
  if (!held) {
    __s64 none = 0;
    bpf_map_update_elem(&namespace_keys, &netns, &none, BPF_NOEXIST);
    held = bpf_map_lookup_elem(&namespace_keys, &netns);
    if (!held) return 0;
  }
  if (__sync_fetch_and_add(held, 1) >= namespace_share) {
    __sync_fetch_and_add(held, -1);
    return 0;
  }
  if (__sync_fetch_and_add(&others_keys, 1) >= others_share) {
    __sync_fetch_and_add(&others_keys, -1);
    __sync_fetch_and_add(held, -1);
    return 0;
  }
  return 1;
}

static __always_inline void give_share(__u32 netns) {
  if (netns == own_netns) return;
  __s64 *held = bpf_map_lookup_elem(&namespace_keys, &netns);
  if (held) __sync_fetch_and_add(held, -1);
  __sync_fetch_and_add(&others_keys, -1);
}

/* Adds `delta` to the key's count and, when `walked_gen` is the walk its `walked` is of,
 * to that too; a positive `walked_gen` newer than the value's starts `walked` anew. */
static __always_inline enum add_result count_add(const struct count_key *key, __s32 delta, __s32 walked_delta,
                                                 __u32 walked_gen) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct count_value *value = bpf_map_lookup_elem(&counts, key);
    if (!value) {
      /* Taking out of a key that is gone: a walk found its sockets gone already. */
      if (delta < 0) return ADDED;
      if (!take_share(key->netns)) return FULL;
      struct count_value fresh = {.walked_gen = walked_gen, .count = delta, .walked = walked_delta, .dead = 0};
      fresh.key = *key;
      long err = bpf_map_update_elem(&counts, key, &fresh, BPF_NOEXIST);
      if (err == 0) {
        if (bpf_ringbuf_output(&new_keys, (void *)key, sizeof(*key), 0) != 0) __sync_fetch_and_add(&new_keys_lost, 1);
        return ADDED;
      }
      give_share(key->netns);
      if (err == -EEXIST) continue;
      if (err == -E2BIG) return FULL;
      if (err == -ENOMEM) return NO_MEMORY;
      return BUSY; /* -EBUSY: the bucket's lock is held by a run this one interrupted */
    }
    int done = 0;
    bpf_spin_lock(&value->lock);
    if (!value->dead && same_key(&value->key, key)) {
      value->count += delta;
      if (walked_delta > 0 && later(walked_gen, value->walked_gen)) {
        value->walked_gen = walked_gen;
        value->walked = 0;
      }
      if (walked_gen == value->walked_gen) value->walked += walked_delta;
      done = 1;
    }
    bpf_spin_unlock(&value->lock);
    if (done) return ADDED;
  }
  return BUSY;
}

/* The key of a socket in `state`; false when the socket is not one to count. The socket
 * comes typed from the kernel (the tracepoint's argument, the iterator's socket), so its
 * fields are read directly. */
static __always_inline int make_key(struct sock *sk, int state, struct count_key *key) {
  if (sk->sk_protocol != IPPROTO_TCP) return 0;
  __u32 netns = sk->__sk_common.skc_net.net->ns.inum;
  if (target_netns != 0 && netns != target_netns) return 0;
  __u16 family = sk->__sk_common.skc_family;
  __u64 *addr = (__u64 *)key->addr;
  if (family == AF_INET) {
    addr[0] = sk->__sk_common.skc_rcv_saddr;
    addr[1] = 0;
  } else if (family == AF_INET6) {
    addr[0] = *(__u64 *)&sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8[0];
    addr[1] = *(__u64 *)&sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8[8];
  } else {
    return 0;
  }
  key->netns = netns;
  key->family = (__u8)family;
  key->state = (__u8)state;
  key->port = sk->__sk_common.skc_num;
  return 1;
}

/* The key of a socket leaving `state`. The kernel shows that change after releasing the
 * socket's local port (skc_num is 0 by then on a close), so the port is taken from the
 * socket's source port, which stays. */
static __always_inline int make_leaving_key(struct sock *sk, int state, struct count_key *key) {
  if (!make_key(sk, state, key)) return 0;
  __be16 sport = BPF_CORE_READ((struct inet_sock *)sk, inet_sport);
  key->port = (__u16)((sport >> 8) | (sport << 8));
  return 1;
}

static __always_inline int counted_state(int state) { return state == TCP_ESTABLISHED || state == TCP_LISTEN; }

/* A mark saying that the socket is not in the counts. */
static __always_inline void mark_uncounted(struct sock *sk) {
  struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (mark) {
    mark->uncounted = 1;
  } else {
    note_missed(NO_MEMORY);
  }
}

/* Whether the listener was waiting for its port (and is no longer). */
static __always_inline int forget_waiting(struct sock *sk) {
  __u64 at = (__u64)sk;
  return bpf_map_delete_elem(&waiting_listeners, &at) == 0;
}

/* The socket enters a counted state. */
static __always_inline void enter(struct sock *sk, int state) {
  struct count_key key;
  if (!make_key(sk, state, &key)) return;
  /* A listener without a port yet gets it right after its change to LISTEN; a walk
   * counts it then. */
  if (state == TCP_LISTEN && key.port == 0) {
    __u64 at = (__u64)sk;
    if (bpf_map_update_elem(&waiting_listeners, &at, &key.netns, BPF_ANY) != 0) {
      __sync_fetch_and_add(&missed_waiting, 1);
    }
    return;
  }
  __u32 now = gen;
  int during_walk = walking;
  if (during_walk) {
    /* The walk may not have reached it yet: marked, it counts once in `walked`. */
    struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!mark) {
      note_missed(NO_MEMORY);
      return; /* the walk counts it */
    }
    mark->gen = now;
    mark->uncounted = 0;
  }
  enum add_result added = count_add(&key, 1, during_walk, now);
  if (added != ADDED) {
    note_missed(added);
    mark_uncounted(sk);
  }
}

/* The socket leaves a counted state. */
static __always_inline void leave(struct sock *sk, int state) {
  if (state == TCP_LISTEN && forget_waiting(sk)) return; /* never counted */
  struct count_key key;
  if (!make_leaving_key(sk, state, &key)) return;
  struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, 0);
  __u32 marked = 0;
  if (mark) {
    if (mark->uncounted) return;
    marked = mark->gen;
  }
  /* Its walk's `walked` loses it too; an older mark's walk has ended. */
  count_add(&key, -1, -1, marked);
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

SEC("tp_btf/inet_sock_set_state")
int on_state_change(__u64 *ctx) {
  struct sock *sk = (struct sock *)ctx[0];
  int old_state = (int)ctx[1];
  int new_state = (int)ctx[2];
  if (old_state == new_state) return 0;
  /* A listener leaves LISTEN only to close; LISTEN to SYN_RECV is a connection it
   * accepted, made as a copy of the listener. */
  if (old_state == TCP_ESTABLISHED || (old_state == TCP_LISTEN && new_state == TCP_CLOSE)) leave(sk, old_state);
  if (counted_state(new_state)) enter(sk, new_state);
  if (old_state == TCP_SYN_RECV && new_state == TCP_ESTABLISHED) count_accepted(sk);
  return 0;
}

/* Sets the count of one key of the walked namespace to what the walk found. */
static long settle(struct bpf_map *map, struct count_key *key, struct count_value *value, void *unused) {
  if (key->netns != walk_netns) return 0;
  __u32 now = gen;
  __s32 found = 0, before = 0, drop = 0;
  bpf_spin_lock(&value->lock);
  if (value->dead) {
    drop = 1; /* its removal failed before */
  } else {
    found = value->walked_gen == now ? value->walked : 0;
    if (found < 0) found = 0;
    before = value->count;
    value->count = found;
    value->walked = found;
    value->walked_gen = now;
    if (found == 0) {
      value->dead = 1;
      drop = 1;
    }
  }
  bpf_spin_unlock(&value->lock);
  if (before > found) __sync_fetch_and_add(&settled_removed, before - found);
  if (found > before) __sync_fetch_and_add(&settled_added, found - before);
  if (drop) {
    struct count_key gone = *key;
    if (bpf_map_delete_elem(&counts, &gone) == 0) give_share(gone.netns);
  }
  return 0;
}

SEC("iter/tcp")
int walk(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) {
    /* The end of the walk. */
    bpf_for_each_map_elem(&counts, settle, 0, 0);
    return 0;
  }
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  struct sock *sk = (struct sock *)tp;
  int state = sk->__sk_common.skc_state;
  if (!counted_state(state)) return 0; /* in the counts only if its leaving was lost */
  struct count_key key;
  if (!make_key(sk, state, &key)) return 0;
  if (state == TCP_LISTEN) {
    if (key.port == 0) return 0; /* still waiting */
    forget_waiting(sk);
  }
  struct sock_mark *mark = bpf_sk_storage_get(&sock_marks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!mark) {
    note_missed(NO_MEMORY);
    return 0;
  }
  __u32 now = gen;
  if (mark->gen == now && !mark->uncounted) return 0; /* counted during this walk */
  mark->gen = now;
  mark->uncounted = 0;
  enum add_result added = count_add(&key, 0, 1, now);
  if (added != ADDED) {
    /* Left out of `walked`, so the end of the walk takes it out of the counts. */
    mark->uncounted = 1;
    note_missed(added);
  }
  return 0;
}
