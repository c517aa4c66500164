// Host names looked up without blocking the fleet's loop: glibc's
// getaddrinfo_a runs each lookup on its resolver threads and tells the loop
// through an eventfd when one ends. It asks the same sources as getaddrinfo
// (nsswitch: /etc/hosts, DNS, whatever the machine is set up with), so a
// name resolves in a fleet as it does for one host, with no library to add.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <span>

#include "agentctl/args.h"
#include "common/address.h"
#include "common/fd.h"

/// One lookup under way. Its memory is the resolver's until the lookup has
/// ended or been cancelled: keep it in place until then.
struct Lookup {
  gaicb cb{};
  addrinfo hints{};
  char name[kHostSize] = {};
};

/// An eventfd that becomes readable whenever a lookup ends. Invalid on
/// failure.
UniqueFd lookup_notifier();

/// Begins to look up the addresses of `name` of `family` (AF_UNSPEC: IPv4
/// and IPv6); its end makes `notify_fd` readable. Returns 0, or -1 with the
/// reason in `err`.
int lookup_start(Lookup* l, const char* name, int family, int notify_fd, std::span<char> err);

/// 1 with the address (and `port`) in `out` when the lookup has ended well,
/// 0 while it goes on, -1 with the reason in `err` when it failed. The
/// address is the resolver's first, in the order of its preferences
/// (RFC 6724, /etc/gai.conf). Frees what the resolver returned once it has
/// ended.
int lookup_result(Lookup* l, int port, SockAddr* out, std::span<char> err);

/// Gives a lookup up. Returns 0 when it has ended or was cancelled (its
/// memory is free again), -1 while a resolver thread still works on it.
int lookup_cancel(Lookup* l);

/// Empties the notifier after it became readable.
void lookup_drain(int notify_fd);

/// Reads an IPv4 or IPv6 address, or looks a host name up (addresses of
/// `family`, AF_UNSPEC for both) and waits for it at most `timeout_ms` (or
/// until SIGINT or SIGTERM). Returns 0, or -1 with the reason in `err`,
/// also for an address of another family than `family`.
int resolve_host(const char* host, int port, int family, int timeout_ms, SockAddr* out,
                 std::span<char> err);

/// Reads `host` when it is an address: 1 with `out` filled (an IPv4-mapped
/// address as IPv4), 0 when it is a name to look up, -1 with the reason
/// in `err` when it is an address of another family than `family`.
int literal_address(const char* host, int port, int family, SockAddr* out, std::span<char> err);
