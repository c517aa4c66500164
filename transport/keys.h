// Keys that the agent and its managers know each other by: a P-256 key
// and a self-signed certificate made on the host itself, and the key's
// fingerprint, which the other end pins instead of trusting a CA.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

/// A key's fingerprint: SHA-256 of its SubjectPublicKeyInfo (DER).
struct KeyPin {
  unsigned char sha256[32];
};

bool operator==(const KeyPin& a, const KeyPin& b);

/// Room for a fingerprint's text: "SHA256:" and 43 base64 characters.
inline constexpr std::size_t kFingerprintSize = 51;
inline constexpr char kFingerprintPrefix[] = "SHA256:";

/// Writes the text of `pin`: "SHA256:" and the unpadded base64 of the
/// digest, as ssh-keygen -l prints keys.
void key_pin_text(const KeyPin& pin, std::span<char, kFingerprintSize> out);

/// Reads a fingerprint's text (exactly as key_pin_text writes it).
/// Returns 0, or -1 for anything else.
[[nodiscard]] int key_pin_parse(std::string_view text, KeyPin* out);

/// Reads a list of fingerprints, one a line; blank lines and lines whose
/// first non-blank character is '#' are skipped, as is trailing space.
/// Returns the count read, or -1 with the number of the first bad line in
/// `*bad_line`.
[[nodiscard]] int key_pins_parse(std::string_view text, std::vector<KeyPin>* out, int* bad_line);

/// The fingerprint of the key a certificate carries. Returns 0 or -1.
[[nodiscard]] int key_pin_of_cert(const X509* cert, KeyPin* out);

/// Which end a host key is made for: its name in the folder, and the use
/// its certificate states.
struct HostKeyFiles {
  const char* key;
  const char* cert;
  bool server;  ///< serverAuth (an agent), else clientAuth (a manager)
};

/// Days a self-signed certificate is valid: the key, not the date, is what
/// the other end checks, so long enough never to force a new key.
inline constexpr int kHostCertDays = 20 * 365 + 5;

/// Makes a host key in `dir` unless one is there: the folder (mode 0700,
/// with any missing parent) if missing, a P-256 key (mode 0600) and a
/// self-signed certificate naming the host (gethostname) as subject CN and
/// DNS subjectAltName, each written atomically and never over an existing
/// file. A key that exists is kept; a certificate missing beside it is
/// made for it. Puts the key's fingerprint into `fingerprint` in every
/// case. Returns 1 when the key was made, 0 when it was there, or -1 with
/// the reason in `err` (a certificate without its key, one that does not
/// match it, a file that cannot be read or written).
int make_host_key(const char* dir, const HostKeyFiles& files,
                  std::span<char, kFingerprintSize> fingerprint, std::span<char> err);
