// Certificates for tests, made on the spot: a small CA, and certificates
// it signs for an agent or a manager, valid when the test wants them to be.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

/// What to put into a certificate.
struct CertFields {
  std::string name;                             ///< common name; also the file stem
  std::vector<std::string> alt;                 ///< "DNS:localhost", "IP:127.0.0.1"
  long valid_from_days = -1;                    ///< start, in days from now
  long valid_to_days = 30;                      ///< end, in days from now
  std::string usage = "serverAuth,clientAuth";  ///< extendedKeyUsage
  /// The key: an EC curve ("P-256", "P-384"), or "RSA" (2048 bits),
  /// "RSA-PSS" (2048 bits), "ED25519", "ED448".
  std::string key = "P-256";
};

/// Writes a self-signed CA certificate and its key to <dir>/<name>.crt
/// and <dir>/<name>.key. Returns 0 or -1.
int MakeCa(const std::string& dir, const std::string& name);

/// Writes <dir>/<fields.name>.crt and .key: a key of `fields.key` and a
/// certificate signed by the CA <dir>/<ca>.crt with <dir>/<ca>.key, for
/// the uses of `fields.usage`. Returns 0 or -1.
int MakeCert(const std::string& dir, const std::string& ca, const CertFields& fields);

}  // namespace testing_support
