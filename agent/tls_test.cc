// Black-box tests of the agent with -T: the real agent on a loopback port,
// managers written in Python (standard ssl module) and in plain sockets,
// certificates made by the test.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"

namespace ts = testing_support;

namespace {

// Below the test's own sandbox root.
std::string CertDir() { return ts::Root() + "/tls"; }
std::string LogPath() { return ts::Root() + "/var/opt/feltwig/log/tls-test.log"; }

// CA "ca" signs the agent's certificate (127.0.0.1, localhost), its
// certificates with keys of other kinds ("agent-RSA", "agent-ED25519",
// "agent-ED448", "agent-RSA-PSS") and the managers' ("manager", and
// "expired"); CA "other" signs "stranger".
void MakeCertificates() {
  static bool made = false;
  if (made) return;
  ASSERT_EQ(ts::MakeDirs(CertDir()), 0);
  ASSERT_EQ(ts::MakeCa(CertDir(), "ca"), 0);
  ASSERT_EQ(ts::MakeCa(CertDir(), "other"), 0);
  ASSERT_EQ(ts::MakeCert(CertDir(), "ca", {"agent", {"DNS:localhost", "IP:127.0.0.1"}}), 0);
  ASSERT_EQ(ts::MakeCert(CertDir(), "ca", {"manager", {}}), 0);
  ASSERT_EQ(ts::MakeCert(CertDir(), "ca", {"expired", {"IP:127.0.0.1"}, -30, -1}), 0);
  ASSERT_EQ(ts::MakeCert(CertDir(), "other", {"stranger", {"IP:127.0.0.1"}}), 0);
  // The agent with keys of the other kinds.
  for (const char* kind : {"RSA", "ED25519", "ED448", "RSA-PSS"}) {
    ASSERT_EQ(
        ts::MakeCert(CertDir(), "ca",
                     {std::string("agent-") + kind, {"IP:127.0.0.1"}, -1, 30, "serverAuth", kind}),
        0);
  }
  made = true;
}

// An agent directory <CertDir()>/<tag> from files of CertDir() ("" leaves one out).
std::string AgentDir(const std::string& tag, const std::string& cert, const std::string& key,
                     const std::string& managers = "") {
  std::string d = CertDir() + "/" + tag;
  EXPECT_EQ(ts::MakeDirs(d), 0);
  for (auto [from, to] :
       {std::pair{cert, "agent.crt"}, {key, "agent.key"}, {managers, "managers.crt"}}) {
    ts::RemoveFile(d + "/" + to);
    if (!from.empty()) {
      EXPECT_EQ(ts::WriteFile(d + "/" + to, ts::ReadFile(CertDir() + "/" + from), 0600), 0);
    }
  }
  return d;
}

// The Python manager's run: its exit status, replies and complaints.
ts::RunResult PythonManager(int port, const std::string& source, std::vector<std::string> args) {
  std::vector<std::string> argv = {PYTHON3_EXECUTABLE,   TLS_MANAGER_SCRIPT, "--port",
                                   std::to_string(port), "--source",         source};
  argv.insert(argv.end(), args.begin(), args.end());
  return ts::RunProgram(argv, "", 30);
}

std::string Ca(const std::string& name = "ca") { return CertDir() + "/" + name + ".crt"; }

// The fingerprint of a certificate's key as the openssl command gives it.
std::string OpensslFingerprint(const std::string& cert) {
  auto r = ts::RunProgram({"/bin/sh", "-c",
                           "openssl x509 -in '" + cert +
                               "' -pubkey -noout | openssl pkey -pubin -outform DER |"
                               " openssl dgst -sha256 -binary | base64 | tr -d '=\\n'"});
  return "SHA256:" + r.out;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TlsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCertificates();
    ts::ResetRoot();
    ts::RemoveFile(LogPath());
    port_ = ts::FreePort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (agent_.pid > 0) ts::StopProcess(agent_);
  }

  // Starts the agent, stopping the one before if any: each agent has its
  // own rate limit for handshake records.
  void Start(const std::vector<std::string>& extra) {
    if (agent_.pid > 0) {
      ts::StopProcess(agent_);
      ts::RemoveFile(LogPath());
      port_ = ts::FreePort();
    }
    std::vector<std::string> args = {"-l", LogPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = ts::StartAgent(port_, args);
    ASSERT_GT(agent_.pid, 0) << ts::ReadFile(agent_.err_path);
  }

  // Waits up to 3 s for the log to hold `text`.
  bool LogHas(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (ts::ReadFile(LogPath()).find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

  int port_ = -1;
  ts::Process agent_;
};

TEST_F(TlsAgent, WholeSessionsWithAPythonManager) {
  Start({"-T", AgentDir("plain-managers", "agent.crt", "agent.key")});
  auto r =
      PythonManager(port_, "127.0.0.5", {"--ca", Ca(), "ping", "active s3cret", "ping", "quit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ERR not activation\nOK manager registration complete\nERR not activation\n-\n");
  EXPECT_NE(r.err.find("TLSv1.3"), std::string::npos) << r.err;
  // By name as well as by address; the registration holds from the next one.
  r = PythonManager(port_, "127.0.0.5",
                    {"--ca", Ca(), "--host", "localhost", "ping", "deactivate s3cret", "quit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK agent alive\nOK deactivate complete\n-\n");
  EXPECT_TRUE(LogHas("TLSv1.3 with 127.0.0.5"));
}

TEST_F(TlsAgent, TheAgentsOrderOfSuitesDecides) {
  Start({"-T", AgentDir("suites", "agent.crt", "agent.key")});
  // The manager puts ChaCha20 first; the agent's list has AES-GCM first.
  auto r = PythonManager(port_, "127.0.0.5",
                         {"--ca", Ca(), "--tls12-ciphers",
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256",
                          "ping", "quit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("TLSv1.2 ECDHE-"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-AES128-GCM-SHA256"), std::string::npos) << r.err;
}

TEST_F(TlsAgent, MutualTlsServesAManagerWithACertificate) {
  Start({"-T", AgentDir("mutual", "agent.crt", "agent.key", "ca.crt")});
  auto r = PythonManager(port_, "127.0.0.6",
                         {"--ca", Ca(), "--cert", CertDir() + "/manager.crt", "--key",
                          CertDir() + "/manager.key", "active pw", "quit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OK manager registration complete\n-\n");
  EXPECT_TRUE(LogHas("managers need a certificate"));
}

// Each case with an agent of its own: one handshake record per 10 s.
// A manager's handshake made with the library itself, so that the test
// chooses the version and the signature schemes offered; with mutual TLS
// it presents "manager". Returns how the agent signed ("RSASSA-PSS
// SHA256": the key type and hash as the library names them) once the
// greeting has come, or why not.
std::string SignedWith(int port, const char* source, int version, const char* sigalgs,
                       bool mutual) {
  UniqueFd fd(ts::Connect(port, source));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!fd.ok() || ctx == nullptr) return "no connection";
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  bool ready = SSL_CTX_load_verify_file(ctx, Ca().c_str()) == 1 &&
               (sigalgs == nullptr || SSL_CTX_set1_sigalgs_list(ctx, sigalgs) == 1) &&
               (!mutual || (SSL_CTX_use_certificate_file(ctx, (CertDir() + "/manager.crt").c_str(),
                                                         SSL_FILETYPE_PEM) == 1 &&
                            SSL_CTX_use_PrivateKey_file(ctx, (CertDir() + "/manager.key").c_str(),
                                                        SSL_FILETYPE_PEM) == 1));
  SSL* ssl = ready ? SSL_new(ctx) : nullptr;
  std::string out = "client not set up";
  if (ssl != nullptr && SSL_set_fd(ssl, fd.get()) == 1 &&
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1) {
    char greeting[16] = "";
    int type = NID_undef, hash = NID_undef;
    if (SSL_connect(ssl) != 1) {
      out = "handshake failed";
    } else if (SSL_read(ssl, greeting, 15) != 15 || strncmp(greeting, "READY ", 6) != 0) {
      out = "no greeting";
    } else {
      SSL_get_peer_signature_type_nid(ssl, &type);
      SSL_get_peer_signature_nid(ssl, &hash);
      out = std::string(OBJ_nid2sn(type)) + " " + OBJ_nid2sn(hash);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// Keys of every kind the agent serves sign their handshakes through the
// listener, under TLS 1.3 and 1.2 and every scheme the manager may ask
// for, with and without mutual TLS; the manager checks each signature
// against the certificate.
TEST_F(TlsAgent, EveryKindOfKeySignsItsHandshakes) {
  const std::string pins = OpensslFingerprint(CertDir() + "/manager.crt") + "\n";
  constexpr int k13 = TLS1_3_VERSION, k12 = TLS1_2_VERSION;
  struct Case {
    const char* key;
    const char* managers;  // "", "pins" or "ca"
    int version;
    const char* sigalgs;  // offered by the manager; null: its defaults
    const char* signed_with;
  } cases[] = {
      {"P-256", "", k13, nullptr, "id-ecPublicKey SHA256"},
      {"P-256", "", k12, "ECDSA+SHA384", "id-ecPublicKey SHA384"},
      {"P-256", "ca", k12, nullptr, "id-ecPublicKey SHA256"},
      {"RSA", "", k13, nullptr, "RSASSA-PSS SHA256"},
      {"RSA", "", k12, "rsa_pss_rsae_sha384", "RSASSA-PSS SHA384"},
      {"RSA", "", k12, "rsa_pkcs1_sha256", "rsaEncryption SHA256"},
      {"RSA", "pins", k13, "rsa_pss_rsae_sha512:ecdsa_secp256r1_sha256", "RSASSA-PSS SHA512"},
      {"RSA", "pins", k12, "rsa_pkcs1_sha512:ecdsa_secp256r1_sha256", "rsaEncryption SHA512"},
      {"ED25519", "", k13, nullptr, "ED25519 UNDEF"},
      {"ED25519", "", k12, "ed25519", "ED25519 UNDEF"},
      {"ED25519", "ca", k13, nullptr, "ED25519 UNDEF"},
      {"ED448", "pins", k13, nullptr, "ED448 UNDEF"},
  };
  std::string running;
  int n = 0;
  for (const Case& c : cases) {
    std::string tag = std::string("kinds-") + c.key + "-" + c.managers;
    SCOPED_TRACE(tag + (c.version == k13 ? " TLS 1.3 " : " TLS 1.2 ") +
                 (c.sigalgs != nullptr ? c.sigalgs : ""));
    if (tag != running) {
      std::string stem = std::string(c.key) == "P-256" ? "agent" : std::string("agent-") + c.key;
      std::string d = AgentDir(tag, stem + ".crt", stem + ".key",
                               std::string(c.managers) == "ca" ? "ca.crt" : "");
      ts::RemoveFile(d + "/managers.pins");
      if (std::string(c.managers) == "pins") {
        ASSERT_EQ(ts::WriteFile(d + "/managers.pins", pins, 0600), 0);
      }
      Start({"-T", d});
      running = tag;
    }
    std::string source = "127.0.0." + std::to_string(40 + n++);
    EXPECT_EQ(SignedWith(port_, source.c_str(), c.version, c.sigalgs, c.managers[0] != '\0'),
              c.signed_with);
  }
}

TEST_F(TlsAgent, FailedHandshakesEndCleanlyOnBothSides) {
  std::string dir = AgentDir("failures", "agent.crt", "agent.key", "ca.crt");
  std::string cert = CertDir() + "/manager.crt", key = CertDir() + "/manager.key";
  struct Case {
    const char* source;
    std::vector<std::string> args;
    const char* manager_says;
    const char* agent_says;
  } cases[] = {
      {"127.0.0.11", {"--ca", Ca()}, "", "peer did not return a certificate"},
      {"127.0.0.12",
       {"--ca", Ca(), "--cert", CertDir() + "/stranger.crt", "--key", CertDir() + "/stranger.key"},
       "",
       "certificate verify failed: unable to get local issuer certificate"},
      {"127.0.0.13",
       {"--ca", Ca(), "--cert", CertDir() + "/expired.crt", "--key", CertDir() + "/expired.key"},
       "",
       "certificate verify failed: certificate has expired"},
      {"127.0.0.14",
       {"--ca", Ca("other"), "--cert", cert, "--key", key},
       "certificate verify failed",
       "tlsv1 alert unknown ca"},
      {"127.0.0.15",
       {"--ca", Ca(), "--host", "agent.example", "--cert", cert, "--key", key},
       "Hostname mismatch",
       "sslv3 alert bad certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Start({"-T", dir});
    auto r = PythonManager(port_, c.source, c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.manager_says), std::string::npos) << r.err;
    EXPECT_TRUE(LogHas(std::string("TLS handshake with ") + c.source + " failed: " + c.agent_says))
        << ts::ReadFile(LogPath());
  }
}

TEST_F(TlsAgent, PlainManagerThatSpeaksFirstIsRefusedAtOnce) {
  Start({"-T", AgentDir("plain-first", "agent.crt", "agent.key")});
  int fd = ts::Connect(port_, "127.0.0.21");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ts::SendAll(fd, "j6VkPZ"), 0);
  EXPECT_TRUE(ts::PeerClosed(fd, 3000));
  close(fd);
  EXPECT_TRUE(LogHas("TLS handshake with 127.0.0.21 failed: "));
}

// A plain manager waits for a greeting that never comes; a TLS peer stops
// in the middle of its hello. Neither holds its process past the limit.
TEST_F(TlsAgent, PeersThatNeverFinishAreCutAtTheLimit) {
  Start({"-T", AgentDir("stall", "agent.crt", "agent.key")});
  int waiting = ts::Connect(port_, "127.0.0.22");
  int stalled = ts::Connect(port_, "127.0.0.23");
  ASSERT_GE(waiting, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(ts::SendAll(stalled, std::string("\x16\x03\x01\x02\x00\x01", 6)), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts::PeerClosed(waiting, 13000));
  EXPECT_TRUE(ts::PeerClosed(stalled, 1000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(9));
  close(waiting);
  close(stalled);
  // Two failures at once make one record; the other waits for the next.
  EXPECT_TRUE(LogHas("failed: no complete handshake within 10 s"));
}

// A flood of failing handshakes leaves one record per 10 s, and a bare
// connect-and-close (a port probe, such as the test's own wait for the
// port) is no failure at all.
TEST_F(TlsAgent, HandshakeRecordsAreRateLimited) {
  Start({"-T", AgentDir("flood", "agent.crt", "agent.key")});
  for (int i = 0; i < 5; ++i) {
    int fd = ts::Connect(port_, "127.0.0.26");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ts::SendAll(fd, "j6VkPZ"), 0);
    EXPECT_TRUE(ts::PeerClosed(fd, 3000));
    close(fd);
  }
  EXPECT_TRUE(LogHas("127.0.0.1 closed before a TLS handshake"));
  EXPECT_TRUE(LogHas("TLS handshake with 127.0.0.26 failed: "));
  usleep(300000);
  std::string log = ts::ReadFile(LogPath());
  size_t records = 0;
  for (size_t at = 0; (at = log.find("TLS handshake with", at)) != std::string::npos; ++at)
    ++records;
  EXPECT_EQ(records, 1u) << log;
}

TEST_F(TlsAgent, TlsManagerOnAPlainPortFailsCleanly) {
  Start({});
  auto r = PythonManager(port_, "127.0.0.24", {"--ca", Ca(), "ping"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(LogHas("manager(127.0.0.24) began a TLS handshake on a plain port"));
  // The session ended: the agent serves the next manager as before.
  EXPECT_TRUE(ts::EmptySession(port_, "127.0.0.25"));
}

TEST_F(TlsAgent, ExpiredCertificateIsAWarning) {
  Start({"-T", AgentDir("expired", "expired.crt", "expired.key")});
  EXPECT_TRUE(LogHas("warning: the certificate in " + CertDir() + "/expired/agent.crt expired on"));
}

// agent -K (the plain agent, which runs its twin for it) makes the key
// once; every run prints the same fingerprint, and the agent started on
// the folder logs it.
TEST_F(TlsAgent, MakesItsKeyOnceAndLogsItsFingerprint) {
  std::string dir = CertDir() + "/made/tls";
  ts::RemoveFile(dir + "/agent.key");
  ts::RemoveFile(dir + "/agent.crt");
  auto r = ts::RunProgram({ts::BinPath("agent"), "-K", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string fingerprint = OpensslFingerprint(dir + "/agent.crt");
  EXPECT_EQ(r.out, fingerprint + "\n");
  EXPECT_EQ(r.err, "agent: made a new key, " + dir + "/agent.key\n");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/agent.key"), 0600u);
  std::string key = ts::ReadFile(dir + "/agent.key");

  r = ts::RunProgram({ts::BinPath("agent"), "-K", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fingerprint + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ts::ReadFile(dir + "/agent.key"), key);

  Start({"-T", dir});
  EXPECT_TRUE(LogHas("TLS with the certificate of " + dir + ", key " + fingerprint + "\n"));
}

TEST(TlsStartup, KeyThatCannotBeMadeEndsWithStatusOne) {
  MakeCertificates();
  std::string d = AgentDir("cert-alone", "agent.crt", "");
  auto r = ts::RunProgram({ts::BinPath("agent"), "-K", d});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("agent: -K: " + d + "/agent.crt is there without its key", 0), 0u) << r.err;
  EXPECT_FALSE(ts::FileExists(d + "/agent.key"));
}

TEST(TlsStartup, UnusableFilesEndTheStartWithTheirOwnStatus) {
  MakeCertificates();
  struct Case {
    const char* tag;
    std::string cert, key, managers;
    std::string says;
  } cases[] = {
      {"missing-key", "agent.crt", "", "", "cannot read {}/agent.key: No such file"},
      {"mismatched-key", "agent.crt", "manager.key", "",
       "{}/agent.key does not match the certificate in {}/agent.crt"},
      {"invalid-ca", "agent.crt", "agent.key", "agent.key",
       "{}/managers.crt: not a usable CA certificate file"},
      {"missing-cert", "", "agent.key", "", "cannot read {}/agent.crt: No such file"},
      // Never loaded into the sessions instead.
      {"rsa-pss-key", "agent-RSA-PSS.crt", "agent-RSA-PSS.key", "",
       "{}/agent.key: a key of type RSA-PSS, which the agent does not serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string d = AgentDir(c.tag, c.cert, c.key, c.managers);
    auto r = ts::RunProgram(
        {ts::BinPath("agent"), "-d", "-L", "0", "-n", std::to_string(ts::FreePort()), "-T", d}, "",
        10);
    EXPECT_EQ(r.status, 13);
    std::string says = "agent: " + c.says;
    for (size_t at; (at = says.find("{}")) != std::string::npos;) says.replace(at, 2, d);
    EXPECT_EQ(r.err.rfind(says, 0), 0u) << r.err;
  }
}

// Started as a daemon, the agent reports the failure to the shell that
// started it: the same message and status, not a 0 for a daemon that died.
TEST(TlsStartup, DaemonReportsUnusableFilesToItsCaller) {
  MakeCertificates();
  std::string d = AgentDir("daemon-mismatch", "agent.crt", "manager.key");
  auto r = ts::RunProgram(
      {ts::BinPath("agent"), "-L", "0", "-n", std::to_string(ts::FreePort()), "-T", d}, "", 10);
  EXPECT_EQ(r.status, 13);
  EXPECT_NE(r.err.find("agent: " + d + "/agent.key does not match the certificate in " + d +
                       "/agent.crt\n"),
            std::string::npos)
      << r.err;
}

// The plain agent runs its TLS twin from the place fixed when it was
// configured, with nothing of its caller's environment: a copy of it in a
// folder that holds a program named like the twin never runs that program,
// and LD_PRELOAD does not reach the twin (the loader would warn of the
// missing library on standard error).
TEST(TlsStartup, TwinIsTheInstalledOneAndGetsACleanEnvironment) {
  MakeCertificates();
  std::string d = AgentDir("lonely", "agent.crt", "agent.key");
  std::string folder = ts::Root() + "/lonely-bin";
  std::string marker = ts::Root() + "/fake-twin-ran";
  ts::RemoveFile(marker);
  ASSERT_EQ(ts::MakeDirs(folder), 0);
  ASSERT_EQ(ts::WriteFile(folder + "/agent", ts::ReadFile(ts::BinPath("agent")), 0755), 0);
  ASSERT_EQ(
      ts::WriteFile(folder + "/agent-tls", "#!/bin/sh\ntouch " + marker + "\nsleep 30\n", 0755), 0);
  int port = ts::FreePort();
  ts::Process p =
      ts::StartProcess({"/usr/bin/env", "LD_PRELOAD=/nonexistent/preload.so", folder + "/agent",
                        "-d", "-L", "0", "-n", std::to_string(port), "-a", "127.0.0.1", "-T", d});
  ts::StopOnExit stop(p);
  ASSERT_EQ(ts::WaitForPort(port, p.pid, 10000), 0) << ts::ReadFile(p.err_path);
  EXPECT_FALSE(ts::FileExists(marker));
  EXPECT_EQ(0, ts::StopProcess(p));
  // The loader of a dynamically linked agent (a sanitizer build) warns for
  // the agent itself; the twin, started with nothing of it, adds no word.
  auto warnings = [](const std::string& text) {
    return ts::LinesWith(text, "/nonexistent/preload.so").size();
  };
  auto alone = ts::RunProgram(
      {"/usr/bin/env", "LD_PRELOAD=/nonexistent/preload.so", folder + "/agent", "-v"});
  EXPECT_EQ(warnings(alone.err), warnings(ts::ReadFile(p.err_path))) << ts::ReadFile(p.err_path);
  // -K goes to the same twin.
  auto r = ts::RunProgram({folder + "/agent", "-K", ts::Root() + "/lonely-key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("SHA256:", 0), 0u) << r.out;
  EXPECT_FALSE(ts::FileExists(marker));
}

}  // namespace
