// Feeds arbitrary bytes to the key side's signing rule as a taken-over
// session could send them: the first byte picks the key's kind and curve,
// the rest are the request's parts. Whatever comes, the bytes it would sign
// are a server's handshake content: TLS 1.3's context and a transcript
// hash, or TLS 1.2's randoms and the parameters of a group it offers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/tls_sign.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

constexpr TlsKeyKind kKinds[] = {TlsKeyKind::kNone, TlsKeyKind::kEc, TlsKeyKind::kRsa,
                                 TlsKeyKind::kEd25519, TlsKeyKind::kEd448};
constexpr const char* kCurves[] = {"prime256v1", "secp384r1", "secp521r1", "secp256k1", nullptr};

bool Offered(const unsigned char* params, std::size_t len) {
  for (const TlsGroup& g : kTlsGroups)
    if (params[1] == g.code >> 8 && params[2] == (g.code & 0xFF) && len == 4u + g.point_len &&
        params[3] == g.point_len)
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  TlsKeyKind kind = kKinds[data[0] % 5];
  const char* curve = kCurves[(data[0] / 5) % 5];
  TlsSignParts parts{};
  std::size_t n = size - 1 < sizeof parts ? size - 1 : sizeof parts;
  memcpy(&parts, data + 1, n);
  unsigned char out[kTlsSignedMax];
  const char* why = nullptr;
  int len = tls_sign_content(parts, kind, curve, out, &why);
  if (len < 0) {
    Check(why != nullptr);
    return 0;
  }
  const TlsScheme* scheme = tls_scheme_find(parts.scheme);
  Check(scheme != nullptr && scheme->key == kind);
  const auto signed_len = static_cast<std::size_t>(len);
  Check(signed_len <= sizeof out);
  if (parts.content == kTlsSign13CertificateVerify) {
    Check(scheme->tls13 &&
          (signed_len == kTls13ContextSize + 32 || signed_len == kTls13ContextSize + 48));
    for (int i = 0; i < 64; ++i) Check(out[i] == ' ');
    Check(memcmp(out + 64, "TLS 1.3, server CertificateVerify", 34) == 0);
    Check(memcmp(out + kTls13ContextSize, parts.data, signed_len - kTls13ContextSize) == 0);
  } else {
    Check(parts.content == kTlsSign12KeyExchange && signed_len > 2 * kTlsRandomSize);
    const unsigned char* params = out + 2 * kTlsRandomSize;
    Check(params[0] == 3 && Offered(params, signed_len - 2 * kTlsRandomSize));
  }
  return 0;
}
