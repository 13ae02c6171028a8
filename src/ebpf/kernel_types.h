/* The few kernel types the BPF program reads, declared by hand for CO-RE.
 *
 * Only the members the program touches are listed. Every type is marked
 * preserve_access_index, so the compiler records each member access as a relocation that
 * libbpf resolves against the running kernel's BTF by type and member name: the offsets
 * here never matter, and one object file runs on any kernel with BTF. */
#ifndef CONNTALLY_EBPF_KERNEL_TYPES_H
#define CONNTALLY_EBPF_KERNEL_TYPES_H

#include <linux/types.h>

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct ns_common {
  unsigned int inum;
};

struct net {
  struct ns_common ns;
};

typedef struct {
  struct net *net;
} possible_net_t;

struct in6_addr {
  union {
    __u8 u6_addr8[16];
  } in6_u;
};

struct sock_common {
  __be32 skc_rcv_saddr;
  __u16 skc_num;
  unsigned short skc_family;
  volatile unsigned char skc_state;
  possible_net_t skc_net;
  struct in6_addr skc_v6_rcv_saddr;
};

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
};

struct inet_sock {
  __be16 inet_sport;
};

struct tcp_sock;
struct bpf_map;
struct seq_file;

struct bpf_iter_meta {
  struct seq_file *seq;
  __u64 session_id;
  __u64 seq_num;
};

struct bpf_iter__tcp {
  struct bpf_iter_meta *meta;
  struct sock_common *sk_common;
  __u32 uid;
};

#pragma clang attribute pop

#endif
