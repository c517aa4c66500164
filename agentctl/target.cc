#include "agentctl/target.h"

#include <arpa/inet.h>

#include <cstdio>

int source_address(const Options& opt, sockaddr_in* out, const sockaddr_in** use,
                   std::span<char> err) {
  *use = nullptr;
  if (opt.source == nullptr) return 0;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  if (inet_pton(AF_INET, opt.source, &out->sin_addr) != 1) {
    snprintf(err.data(), err.size(), "--source: '%s' is not an IPv4 address", opt.source);
    return -1;
  }
  *use = out;
  return 0;
}

int tls_context(const Options& opt, TlsContext* out, std::span<char> err) {
  if (!opt.tls) return 0;
  out->ctx = tls_client_context(opt.ca_file, opt.cert_file, opt.key_file, err);
  return out->ctx != nullptr ? 0 : -1;
}
