/*
 * Builds and checks the bytes that a TLS server signs in a handshake, with no state of its own.
 * tls_sign_split runs where libssl produces the bytes to sign and cuts them into TlsSignParts.
 * tls_sign_content runs where the key is held: it checks those parts against the key's kind and
 * curve, then rebuilds the same bytes. The scheme and group lookups search the tables in the
 * header.
 */
#include "transport/tls_sign.h"

#include <cstring>

namespace {

// The string's own terminating zero is the context's last byte.
constexpr char kTls13Context[] =
    "                                "
    "                                "
    "TLS 1.3, server CertificateVerify";
// Two 32-space strings give the 64 spaces, so 'T' begins at index 64 and the size is 64 + 33 + 1 =
// 98.
static_assert(sizeof kTls13Context == kTls13ContextSize && kTls13Context[63] == ' ' &&
              kTls13Context[64] == 'T');

// TLS 1.2's ECParameters of a named curve.
constexpr unsigned char kNamedCurve = 3;
constexpr std::size_t kParamsHead = 4;  // curve type, group, point length

// The transcript hash of TLS 1.3 is its cipher suite's: SHA-256 or SHA-384.
bool TranscriptHashSize(std::size_t n) { return n == 32 || n == 48; }

const TlsGroup* GroupOf(uint16_t code) {
  for (const TlsGroup& g : kTlsGroups)
    if (g.code == code) return &g;
  return nullptr;
}

// Checks TLS 1.2's ECDHE parameters; returns null, or why they are refused.
const char* ParamsRefusal(const unsigned char* p, std::size_t len) {
  if (len < kParamsHead) return "key exchange parameters too short";
  // A curve type other than a named curve (explicit curves, or FFDHE's
  // numbers) is nothing the agent offers.
  if (p[0] != kNamedCurve) return "key exchange parameters of another curve type";
  // The group code is big-endian in bytes 1 and 2. For example, 0x00 0x17 gives 23, which is
  // P-256.
  const TlsGroup* g = GroupOf(static_cast<uint16_t>(p[1] << 8 | p[2]));
  if (g == nullptr) return "key exchange parameters of a group the agent does not offer";
  // For P-256 the length byte must be 65 and the whole parameters exactly 69 bytes.
  if (p[3] != g->point_len || len != kParamsHead + g->point_len)
    return "a key exchange point of a wrong length";
  // Only the NIST curves carry the leading 4. X25519 and X448 points have no prefix byte.
  if (g->uncompressed && p[kParamsHead] != 4)
    return "a key exchange point that is not uncompressed";
  return nullptr;
}

}  // namespace

// P-521's 4 + 133 = 137 bytes are the largest accepted parameters, so they always fit in
// parts.data.
static_assert(kParamsHead + 133 <= kTlsSignDataMax);

const TlsScheme* tls_scheme_find(uint32_t code) {
  for (const TlsScheme& s : kTlsSchemes)
    if (s.code == code) return &s;
  return nullptr;
}

const char* tls_sign_content_name(uint32_t content) {
  switch (content) {
    case kTlsSign13CertificateVerify:
      return "TLS 1.3 CertificateVerify";
    case kTlsSign12KeyExchange:
      return "TLS 1.2 ServerKeyExchange";
    default:
      return "an unknown content";
  }
}

// Anything that does not start with the full TLS 1.3 context followed by at least one more byte is
// taken as TLS 1.2. tls_sign_content then rejects content that is not TLS 1.2 parameters.
int tls_sign_split(std::span<const unsigned char> tbs, TlsSignParts* parts) {
  const std::size_t n = tbs.size();
  if (n > kTls13ContextSize && memcmp(tbs.data(), kTls13Context, kTls13ContextSize) == 0) {
    if (n - kTls13ContextSize > kTlsSignDataMax) return -1;
    parts->content = kTlsSign13CertificateVerify;
    parts->len = static_cast<uint32_t>(n - kTls13ContextSize);
    memcpy(parts->data, tbs.data() + kTls13ContextSize, parts->len);
    return 0;
  }
  // X25519 parameters of 36 bytes give n = 100: two 32-byte randoms and len 36.
  if (n < 2 * kTlsRandomSize || n - 2 * kTlsRandomSize > kTlsSignDataMax) return -1;
  parts->content = kTlsSign12KeyExchange;
  memcpy(parts->client_random, tbs.data(), kTlsRandomSize);
  memcpy(parts->server_random, tbs.data() + kTlsRandomSize, kTlsRandomSize);
  parts->len = static_cast<uint32_t>(n - 2 * kTlsRandomSize);
  memcpy(parts->data, tbs.data() + 2 * kTlsRandomSize, parts->len);
  return 0;
}

// The length is checked before any copy, because parts.len comes from the splitting side and is
// not trusted.
int tls_sign_content(const TlsSignParts& parts, TlsKeyKind kind, const char* curve,
                     std::span<unsigned char, kTlsSignedMax> out, const char** why) {
  if (parts.content != kTlsSign13CertificateVerify && parts.content != kTlsSign12KeyExchange) {
    *why = "a handshake signature of an unknown kind";
    return -1;
  }
  const TlsScheme* scheme = tls_scheme_find(parts.scheme);
  if (scheme == nullptr) {
    *why = "an unknown signature scheme";
    return -1;
  }
  if (scheme->key != kind) {
    *why = "a signature scheme that does not fit the key";
    return -1;
  }
  if (parts.len > kTlsSignDataMax) {
    *why = "a malformed signature request";
    return -1;
  }
  // For example, scheme 0x0403 needs a prime256v1 key. The rsa_pkcs1 schemes have tls13 false and
  // are refused here.
  if (parts.content == kTlsSign13CertificateVerify) {
    // TLS 1.3 ties ECDSA's hash to the curve, and has no PKCS #1 v1.5.
    if (!scheme->tls13 ||
        (scheme->curve != nullptr && (curve == nullptr || strcmp(scheme->curve, curve) != 0))) {
      *why = "a signature scheme that TLS 1.3 does not allow for the key";
      return -1;
    }
    // A 48-byte SHA-384 hash yields 98 + 48 = 146 signed bytes.
    if (!TranscriptHashSize(parts.len)) {
      *why = "a transcript hash of a wrong length";
      return -1;
    }
    memcpy(out.data(), kTls13Context, kTls13ContextSize);
    memcpy(out.data() + kTls13ContextSize, parts.data, parts.len);
    return static_cast<int>(kTls13ContextSize + parts.len);
  }
  // TLS 1.2 skips the tls13 flag, so PKCS #1 v1.5 schemes are allowed here.
  if (const char* refusal = ParamsRefusal(parts.data, parts.len)) {
    *why = refusal;
    return -1;
  }
  memcpy(out.data(), parts.client_random, kTlsRandomSize);
  memcpy(out.data() + kTlsRandomSize, parts.server_random, kTlsRandomSize);
  memcpy(out.data() + 2 * kTlsRandomSize, parts.data, parts.len);
  return static_cast<int>(2 * kTlsRandomSize + parts.len);
}
