// Host keys and fingerprints: the text as ssh-keygen prints it, checked
// against the openssl command's own digest; the files agent -K and
// agentctl --make-key leave, and what they never overwrite.
#include "transport/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tls_certs.h"

namespace ts = testing_support;

namespace {

// The agent's file names with serverAuth; Make uses them unless a test passes others.
constexpr HostKeyFiles kAgentFiles = {"agent.key", "agent.crt", true};

// A file that cannot be opened reads as an empty string, so the refusal cases below can expect ""
// for an agent.key that must never appear.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing path fails
// any mode check.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fingerprint as the openssl command computes it, from the
// certificate's public key: a digest made without our code.
std::string OpensslFingerprint(const std::string& cert) {
  // Hashes the DER SubjectPublicKeyInfo, then strips base64's '=' padding and the newline, which
  // gives the unpadded form key_pin_text writes. The path sits inside single quotes; the temporary
  // paths used here contain none.
  std::string cmd = "openssl x509 -in '" + cert +
                    "' -pubkey -noout | openssl pkey -pubin -outform DER |"
                    " openssl dgst -sha256 -binary | base64 | tr -d '=\\n'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = "";
  // Only the first line is read; a pipeline that prints nothing yields "SHA256:" alone, which no
  // real fingerprint equals.
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  return "SHA256:" + out;
}

// Null when the file is missing or holds no PEM certificate; the caller frees the result.
X509* ReadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

class HostKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the string's own buffer, so `base` holds the created folder's
    // name afterwards.
    std::string base = std::string(AGENT_BIN_DIR) + "/../keys-test.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    base_ = base;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Runs make_host_key on `dir`; the result, and the fingerprint or error.
  int Make(const std::string& dir, std::string* text, const HostKeyFiles& files = kAgentFiles) {
    // Prefilled so that a fingerprint never written shows as "x" rather than as an empty string.
    char fingerprint[kFingerprintSize] = "x";
    char err[512] = "";
    int rc = make_host_key(dir.c_str(), files, fingerprint, err);
    *text = rc >= 0 ? fingerprint : err;
    return rc;
  }

  std::string base_;
};

TEST(KeyPinText, RoundTripsAndRefusesEveryOtherText) {
  KeyPin pin;
  // Bytes wrap modulo 256, for example 0 → 200, 1 → 237, 2 → 274 - 256 = 18, so the digest is not
  // uniform.
  for (int i = 0; i < 32; ++i) pin.sha256[i] = static_cast<unsigned char>(i * 37 + 200);
  char text[kFingerprintSize];
  key_pin_text(pin, text);
  // 7 prefix characters plus 43 digest characters.
  EXPECT_EQ(strlen(text), 50u);
  EXPECT_EQ(std::string(text).rfind("SHA256:", 0), 0u);
  KeyPin back;
  ASSERT_EQ(key_pin_parse(text, &back), 0);
  EXPECT_TRUE(back == pin);

  std::string good = text;
  // The last character carries two bits of the digest and four that must
  // be zero: setting the lowest leaves no digest.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string last_bits = good;
  // 43 characters carry 258 bits, so the last one holds the final 4 digest bits and 2 zero bits.
  // Its index is a multiple of 4, so "| 1" always changes the character, and key_pin_parse rejects
  // the nonzero leftover.
  last_bits.back() = alphabet[alphabet.find(good.back()) | 1];
  // The leading space must fail too: key_pin_parse trims nothing, and only key_pins_parse skips
  // blanks.
  const std::string refused[] = {
      "",
      good.substr(7),                              // no prefix
      "sha256:" + good.substr(7),                  // another prefix
      good.substr(0, good.size() - 1),             // short
      good + "A",                                  // long
      good + "=",                                  // padded
      good.substr(0, 10) + "-" + good.substr(11),  // URL-safe alphabet
      " " + good,
      last_bits,
  };
  for (const std::string& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_EQ(key_pin_parse(t, &back), -1);
  }
}

TEST(KeyPinList, CommentsBlanksAndTheFirstBadLine) {
  KeyPin a{}, b{};
  b.sha256[0] = 1;
  char ta[kFingerprintSize], tb[kFingerprintSize];
  key_pin_text(a, ta);
  key_pin_text(b, tb);
  std::vector<KeyPin> pins;
  int bad = 0;
  // Covers a comment line, a blank line, an indented pin with trailing spaces and CR, a
  // tab-indented comment, and a last line without a newline.
  std::string text = std::string("# managers\n\n  ") + ta + "  \r\n\t# old one\n" + tb;
  ASSERT_EQ(key_pins_parse(text, &pins, &bad), 2);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_TRUE(pins[0] == a);
  EXPECT_TRUE(pins[1] == b);

  pins.clear();
  // The third line fails because of the word after the fingerprint; the comment line "#" still
  // counts toward the reported line number.
  text = std::string(ta) + "\n#\n" + tb + " manager1\n";
  EXPECT_EQ(key_pins_parse(text, &pins, &bad), -1);
  EXPECT_EQ(bad, 3);
  // Empty text is zero pins, not an error.
  EXPECT_EQ(key_pins_parse("", &pins, &bad), 0);
}

TEST_F(HostKey, NewKeyFilesModesCertificateAndFingerprint) {
  std::string dir = base_ + "/etc/agent-tls";
  std::string fp;
  // 1 means the key was made now; on failure fp holds the error text, which the << prints.
  ASSERT_EQ(Make(dir, &fp), 1) << fp;
  // The missing parent is created with 0700 as well, not only the final folder.
  EXPECT_EQ(Mode(base_ + "/etc"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/agent.key"), 0600u);
  EXPECT_EQ(Mode(dir + "/agent.crt"), 0644u);
  EXPECT_EQ(fp, OpensslFingerprint(dir + "/agent.crt"));

  X509* cert = ReadCert(dir + "/agent.crt");
  ASSERT_NE(cert, nullptr);
  char host[HOST_NAME_MAX + 1] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  char cn[128] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, host);
  // These hold only when gethostname's name passes HostName's character and length rules;
  // otherwise the certificate names "agent".
  EXPECT_EQ(X509_check_host(cert, host, 0, 0, nullptr), 1);
  // Self-signed: the issuer equals the subject, and the signature verifies under the certificate's
  // own key.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_NE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER, 0u);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  // kHostCertDays plus the hour moved back is far above ten years.
  EXPECT_GE(days, 3653);
  // notBefore is set an hour in the past, so it already lies behind the current time.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert)), -1);
  char group[32] = "";
  EXPECT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(cert), group, sizeof group, nullptr), 1);
  // prime256v1 is OpenSSL's group name for P-256.
  EXPECT_STREQ(group, "prime256v1");
  X509_free(cert);
}

TEST_F(HostKey, SecondRunKeepsTheKeyAndPrintsTheSameFingerprint) {
  std::string dir = base_ + "/k";
  std::string first, second;
  ASSERT_EQ(Make(dir, &first), 1) << first;
  // Byte copies, to prove that the second run rewrites neither file.
  std::string key = ReadAll(dir + "/agent.key"), cert = ReadAll(dir + "/agent.crt");
  ASSERT_EQ(Make(dir, &second), 0) << second;
  EXPECT_EQ(second, first);
  EXPECT_EQ(ReadAll(dir + "/agent.key"), key);
  EXPECT_EQ(ReadAll(dir + "/agent.crt"), cert);

  // A key whose certificate went missing gets one, for the same key.
  ASSERT_EQ(unlink((dir + "/agent.crt").c_str()), 0);
  // The new certificate differs in bytes (random serial, new dates) but carries the same key, so
  // only the fingerprint is compared.
  ASSERT_EQ(Make(dir, &second), 0) << second;
  EXPECT_EQ(second, first);
  EXPECT_EQ(ReadAll(dir + "/agent.key"), key);
  EXPECT_EQ(OpensslFingerprint(dir + "/agent.crt"), first);
}

// Files of a hand-made set-up are used, never replaced: a CA-signed
// certificate with its key is read as it is; a certificate alone, or
// beside a key it does not carry, is an error that leaves both alone.
TEST_F(HostKey, FilesItDidNotMakeAreUsedOrRefusedNeverReplaced) {
  ASSERT_EQ(ts::MakeCa(base_, "ca"), 0);
  // Only the name and subjectAltName are given; the other CertFields keep their defaults.
  ASSERT_EQ(ts::MakeCert(base_, "ca", {"signed", {"DNS:agent1.example"}}), 0);
  ASSERT_EQ(ts::MakeCert(base_, "ca", {"other", {}}), 0);
  struct Case {
    const char* tag;
    const char* cert;
    const char* key;
    int rc;
    const char* says;  // in the error, "" for success
  } cases[] = {
      {"signed", "signed.crt", "signed.key", 0, ""},
      {"cert-alone", "signed.crt", nullptr, -1, "agent.crt is there without its key"},
      {"mismatch", "signed.crt", "other.key", -1, "agent.key does not match the certificate"},
      {"key-is-junk", "signed.crt", "signed.crt", -1, "agent.key: not a usable private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string dir = base_ + "/" + c.tag;
    // The test creates the folder with 0755, and the check below confirms that make_folders left
    // its mode alone.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string cert = ReadAll(base_ + "/" + c.cert);
    std::string key = c.key != nullptr ? ReadAll(base_ + "/" + c.key) : "";
    // The temporary stream writes and closes by the end of the statement, before make_host_key
    // reads the file.
    std::ofstream(dir + "/agent.crt") << cert;
    if (c.key != nullptr) std::ofstream(dir + "/agent.key") << key;
    std::string text;
    EXPECT_EQ(Make(dir, &text), c.rc) << text;
    if (c.rc == 0) {
      EXPECT_EQ(text, OpensslFingerprint(dir + "/agent.crt"));
    } else {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(ReadAll(dir + "/agent.crt"), cert);
    EXPECT_EQ(ReadAll(dir + "/agent.key"), key);
    EXPECT_EQ(Mode(dir), 0755u);
  }
}

// Runs at once on one folder agree on one key, made by one of them.
TEST_F(HostKey, ConcurrentRunsAgreeOnOneKey) {
  constexpr int kRuns = 6;
  std::string dir = base_ + "/race";
  int pipes[kRuns][2];
  pid_t pids[kRuns];
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    // Each child reports "rc text" through its pipe; _exit keeps it from running the framework's
    // exit handlers.
    if (pids[i] == 0) {
      char fingerprint[kFingerprintSize] = "";
      char err[512];
      int rc = make_host_key(dir.c_str(), kAgentFiles, fingerprint, err);
      dprintf(pipes[i][1], "%d %s", rc, rc >= 0 ? fingerprint : err);
      _exit(0);
    }
    // The parent closes its write end so a read ends at EOF when a child dies without writing.
    close(pipes[i][1]);
  }
  int made = 0;
  std::vector<std::string> seen;
  for (int i = 0; i < kRuns; ++i) {
    char buf[600] = "";
    ssize_t n = read(pipes[i][0], buf, sizeof buf - 1);
    close(pipes[i][0]);
    waitpid(pids[i], nullptr, 0);
    std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ASSERT_TRUE(out.rfind("1 ", 0) == 0 || out.rfind("0 ", 0) == 0) << out;
    // Exactly one run writes the key; the others find it or lose the EEXIST race and take the
    // winner's files in a later round.
    made += out[0] == '1';
    seen.push_back(out.substr(2));
  }
  EXPECT_EQ(made, 1);
  // Every run, winner or not, must report the fingerprint of the certificate left on disk.
  for (const std::string& fp : seen) EXPECT_EQ(fp, OpensslFingerprint(dir + "/agent.crt"));
}

TEST_F(HostKey, ManagerKeyIsForClients) {
  std::string fp;
  // server false yields a clientAuth certificate under the manager's file names.
  ASSERT_EQ(Make(base_ + "/m", &fp, {"manager.key", "manager.crt", false}), 1) << fp;
  X509* cert = ReadCert(base_ + "/m/manager.crt");
  ASSERT_NE(cert, nullptr);
  EXPECT_NE(X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT, 0u);
  // serverAuth must be absent, so this certificate cannot serve as an agent's.
  EXPECT_EQ(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER, 0u);
  X509_free(cert);
  EXPECT_EQ(fp, OpensslFingerprint(base_ + "/m/manager.crt"));
}

}  // namespace
