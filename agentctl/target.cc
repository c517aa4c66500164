#include "agentctl/target.h"

#include <cstdio>

#include "common/strings.h"

int source_address(const Options& opt, SockAddr* out, const SockAddr** use, std::span<char> err) {
  *use = nullptr;
  if (opt.source == nullptr) return 0;
  IpAddress a;
  if (address_parse(opt.source, &a) != 0) {
    char shown[kEchoSize];
    snprintf(err.data(), err.size(), "--source: '%s' is not an IPv4 or IPv6 address",
             echo_text(shown, opt.source));
    return -1;
  }
  // A mapped address is its IPv4 address, bound on an IPv4 socket.
  address_unmap(&a);
  address_sockaddr(a, 0, out);
  *use = out;
  return 0;
}

int tls_context(const Options& opt, TlsContext* out, std::span<char> err) {
  if (!opt.tls) return 0;
  out->ctx = tls_client_context(opt.ca_file, opt.cert_file, opt.key_file, err);
  return out->ctx != nullptr ? 0 : -1;
}
