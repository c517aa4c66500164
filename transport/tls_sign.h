// What the agent's key signs: only what a TLS server signs in a handshake,
// the signed bytes built by the side that holds the key from the parts a
// session sends. For TLS 1.3, the CertificateVerify content: a fixed
// context, then the transcript hash. For TLS 1.2, the ServerKeyExchange
// content: the two randoms, then ECDHE parameters of a group the agent
// offers. Nothing here needs OpenSSL: the channel's messages and the plain
// agent include it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// The kinds of key the agent serves.
enum class TlsKeyKind : uint8_t { kNone, kEc, kRsa, kEd25519, kEd448 };

/// The two things a server signs.
enum TlsSignContent : uint32_t {
  kTlsSign13CertificateVerify = 1,  ///< TLS 1.3: the transcript hash
  kTlsSign12KeyExchange = 2,        ///< TLS 1.2: the randoms and the ECDHE parameters
};

/// A signature scheme the agent signs with (TLS's SignatureScheme).
struct TlsScheme {
  uint16_t code;
  const char* name;    ///< as TLS names it
  TlsKeyKind key;      ///< the kind of key that signs it
  const char* digest;  ///< OpenSSL's name of its hash; null for EdDSA, which hashes by itself
  bool pss;            ///< RSA: PSS with a salt as long as the digest, else PKCS #1 v1.5
  bool tls13;          ///< may sign a TLS 1.3 CertificateVerify
  const char* curve;   ///< ECDSA under TLS 1.3: the key's curve (OpenSSL's group name)
};

/// Every scheme the agent signs with: SHA-1 and SHA-224 are left out, so the
/// library never picks them.
inline constexpr TlsScheme kTlsSchemes[] = {
    {0x0403, "ecdsa_secp256r1_sha256", TlsKeyKind::kEc, "SHA256", false, true, "prime256v1"},
    {0x0503, "ecdsa_secp384r1_sha384", TlsKeyKind::kEc, "SHA384", false, true, "secp384r1"},
    {0x0603, "ecdsa_secp521r1_sha512", TlsKeyKind::kEc, "SHA512", false, true, "secp521r1"},
    {0x0804, "rsa_pss_rsae_sha256", TlsKeyKind::kRsa, "SHA256", true, true, nullptr},
    {0x0805, "rsa_pss_rsae_sha384", TlsKeyKind::kRsa, "SHA384", true, true, nullptr},
    {0x0806, "rsa_pss_rsae_sha512", TlsKeyKind::kRsa, "SHA512", true, true, nullptr},
    {0x0401, "rsa_pkcs1_sha256", TlsKeyKind::kRsa, "SHA256", false, false, nullptr},
    {0x0501, "rsa_pkcs1_sha384", TlsKeyKind::kRsa, "SHA384", false, false, nullptr},
    {0x0601, "rsa_pkcs1_sha512", TlsKeyKind::kRsa, "SHA512", false, false, nullptr},
    {0x0807, "ed25519", TlsKeyKind::kEd25519, nullptr, false, true, nullptr},
    {0x0808, "ed448", TlsKeyKind::kEd448, nullptr, false, true, nullptr},
};

/// A group the agent offers for ECDHE, and the length of its points as
/// TLS 1.2 sends them (uncompressed for the NIST curves).
struct TlsGroup {
  uint16_t code;
  const char* name;  ///< OpenSSL's name, as a groups list takes it
  uint8_t point_len;
  bool uncompressed;  ///< the point begins with 4
};

/// The groups of the agent's context, in its order of preference.
inline constexpr TlsGroup kTlsGroups[] = {
    {29, "X25519", 32, false}, {23, "P-256", 65, true}, {30, "X448", 56, false},
    {25, "P-521", 133, true},  {24, "P-384", 97, true},
};

inline constexpr std::size_t kTlsRandomSize = 32;

/// The variable part's room: TLS 1.2's largest ECDHE parameters are P-521's,
/// 4 bytes and a 133-byte point.
inline constexpr std::size_t kTlsSignDataMax = 160;

/// The parts of a handshake's signature, as a session asks for it.
struct TlsSignParts {
  uint32_t content;                             ///< TlsSignContent
  uint32_t scheme;                              ///< TlsScheme::code
  unsigned char client_random[kTlsRandomSize];  ///< TLS 1.2
  unsigned char server_random[kTlsRandomSize];  ///< TLS 1.2
  uint32_t len;                                 ///< bytes of `data`
  /// TLS 1.3: the transcript hash; TLS 1.2: the ECDHE parameters.
  unsigned char data[kTlsSignDataMax];
};

/// TLS 1.3's fixed start of a server's CertificateVerify content: 64
/// spaces, the context string and a zero byte.
inline constexpr std::size_t kTls13ContextSize = 64 + 33 + 1;

/// Room for the signed bytes of any parts.
inline constexpr std::size_t kTlsSignedMax = kTls13ContextSize + kTlsSignDataMax;

/// The scheme of `code`, or null.
const TlsScheme* tls_scheme_find(uint32_t code);

/// "TLS 1.3 CertificateVerify", "TLS 1.2 ServerKeyExchange", or "an unknown
/// content".
const char* tls_sign_content_name(uint32_t content);

/// The session's side: splits the bytes its TLS library signs into parts
/// (without `scheme`, which the caller knows). Returns 0, or -1 when they
/// are no server's handshake content or do not fit.
[[nodiscard]] int tls_sign_split(std::span<const unsigned char> tbs, TlsSignParts* parts);

/// The key side: checks `parts` field by field against a key of `kind`
/// (on the curve `curve`, for EC) and writes the bytes to sign into `out`.
/// Returns their count, or -1 with the reason in `*why`.
[[nodiscard]] int tls_sign_content(const TlsSignParts& parts, TlsKeyKind kind, const char* curve,
                                   std::span<unsigned char, kTlsSignedMax> out, const char** why);
