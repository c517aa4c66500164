// The transport over TLS, both ends in one process over a socket pair:
// loading the agent's files, handshakes that must fail and why, and the
// read and write semantics the session relies on.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fd.h"
#include "testing/tls_certs.h"
#include "transport/tls_client.h"
#include "transport/tls_server.h"
#include "transport/tls_session.h"

namespace ts = testing_support;

namespace {

// The agent's side as one process holds it: the context, the key, and the
// context signing with that key here. Returns tls_server_load's result, or
// -1 when the key fails.
int LoadAgent(const std::string& dir, std::span<char> message) {
  int rc = tls_server_load(dir.c_str(), message);
  if (rc < 0) return rc;
  char key_message[kTlsMessageSize];
  if (tls_key_load(key_message) != 0 || tls_server_use_signer(tls_sign_here, key_message) < 0) {
    snprintf(message.data(), message.size(), "%s", key_message);
    return -1;
  }
  return rc;
}

}  // namespace

namespace {

// A directory of certificates shared by every test of this file: CA "ca"
// signs "agent" (localhost, 127.0.0.1, ::1), "manager", "expired" and "future";
// CA "other" signs "stranger".
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string base = std::string(AGENT_BIN_DIR) + "/../tls-test.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    dir_ = base;
    ASSERT_EQ(ts::MakeCa(dir_, "ca"), 0);
    ASSERT_EQ(ts::MakeCa(dir_, "other"), 0);
    ASSERT_EQ(ts::MakeCert(dir_, "ca", {"agent", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}}), 0);
    ASSERT_EQ(ts::MakeCert(dir_, "ca", {"manager", {}}), 0);
    ASSERT_EQ(ts::MakeCert(dir_, "ca", {"expired", {"IP:127.0.0.1"}, -30, -1}), 0);
    ASSERT_EQ(ts::MakeCert(dir_, "ca", {"future", {"IP:127.0.0.1"}, 5, 30}), 0);
    ASSERT_EQ(ts::MakeCert(dir_, "other", {"stranger", {"IP:127.0.0.1"}}), 0);
    // As the hand-made set-ups of administrators often are: no clientAuth.
    ASSERT_EQ(ts::MakeCert(dir_, "ca", {"server-only", {"IP:127.0.0.1"}, -1, 30, "serverAuth"}), 0);
  }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
  }

  // An agent directory made of the named files of the shared directory,
  // and a managers.pins of `pins` unless that is null.
  static std::string AgentDir(const std::string& tag, const std::string& cert,
                              const std::string& key, const std::string& managers = "",
                              const char* pins = nullptr) {
    std::string d = dir_ + "/" + tag;
    std::string cmd =
        "mkdir -p '" + d + "' && cp '" + dir_ + "/" + cert + "' '" + d + "/agent.crt'";
    if (!key.empty()) cmd += " && cp '" + dir_ + "/" + key + "' '" + d + "/agent.key'";
    if (!managers.empty()) cmd += " && cp '" + dir_ + "/" + managers + "' '" + d + "/managers.crt'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    if (pins != nullptr) {
      FILE* f = fopen((d + "/managers.pins").c_str(), "w");
      EXPECT_NE(f, nullptr);
      if (f != nullptr) {
        fputs(pins, f);
        fclose(f);
      }
    }
    return d;
  }

  // The fingerprint of the key in certificate <name>.crt.
  static std::string Fingerprint(const std::string& name) {
    FILE* f = fopen(Path(name + ".crt").c_str(), "r");
    X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    KeyPin pin{};
    EXPECT_EQ(x != nullptr ? key_pin_of_cert(x, &pin) : -1, 0) << name;
    X509_free(x);
    char text[kFingerprintSize];
    key_pin_text(pin, text);
    return text;
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  static std::string dir_;
};

std::string TlsTest::dir_;

struct ContextFree {
  void operator()(SSL_CTX* c) const { tls_context_free(c); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// Both ends of one connection, the handshake run by turns until each end
// has finished or failed.
struct Pair {
  UniqueFd agent_fd, manager_fd;
  Transport agent, manager;
  int agent_rc = 0, manager_rc = 0;
  char agent_err[kTlsMessageSize] = "", manager_err[kTlsMessageSize] = "";

  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      agent_fd.reset(sv[0]);
      manager_fd.reset(sv[1]);
    }
  }
  ~Pair() {
    transport_end(&agent);
    transport_end(&manager);
  }

  // Returns true when both ends completed; `check` judges the agent's key.
  bool Handshake(SSL_CTX* client, const char* host, AgentKeyCheck* check = nullptr) {
    if (tls_server_start(&agent, agent_fd.get(), agent_err) != 0 ||
        tls_client_start(&manager, manager_fd.get(), client, host, manager_err) != 0)
      return false;
    if (check != nullptr) tls_client_check(&manager, check);
    for (int turn = 0; turn < 100 && (agent_rc == 0 || manager_rc == 0); ++turn) {
      short events;
      if (manager_rc == 0) manager_rc = tls_handshake_step(&manager, &events, manager_err);
      if (agent_rc == 0) agent_rc = tls_handshake_step(&agent, &events, agent_err);
      // An end that failed has sent its alert; the other reads it next.
      if (agent_rc < 0 && manager_rc == 0)
        manager_rc = tls_handshake_step(&manager, &events, manager_err);
      if (manager_rc < 0 && agent_rc == 0)
        agent_rc = tls_handshake_step(&agent, &events, agent_err);
      if (agent_rc < 0 && manager_rc < 0) break;
    }
    return agent_rc == 1 && manager_rc == 1;
  }
};

TEST_F(TlsTest, AgentFilesThatCannotServeNameTheFile) {
  struct Case {
    const char* tag;
    const char* cert;
    const char* key;
    const char* managers;
    const char* named;   // the file the message must name
    const char* reason;  // and a word of why
  } cases[] = {
      {"no-key", "agent.crt", "", "", "agent.key", "No such file"},
      {"mismatch", "agent.crt", "manager.key", "", "agent.key", "does not match"},
      {"key-is-cert", "agent.crt", "agent.crt", "", "agent.key", "private key"},
      {"cert-is-key", "agent.key", "agent.key", "", "agent.crt", "certificate"},
      {"bad-ca", "agent.crt", "agent.key", "agent.key", "managers.crt", "CA certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string d = AgentDir(c.tag, c.cert, c.key, c.managers);
    char message[kTlsMessageSize];
    EXPECT_EQ(LoadAgent(d, message), -1);
    EXPECT_NE(std::string(message).find(d + "/" + c.named), std::string::npos) << message;
    EXPECT_NE(std::string(message).find(c.reason), std::string::npos) << message;
  }
}

TEST_F(TlsTest, CertificateOutOfItsDatesLoadsWithAWarning) {
  char message[kTlsMessageSize];
  EXPECT_EQ(LoadAgent(AgentDir("expired", "expired.crt", "expired.key"), message), 1);
  EXPECT_NE(std::string(message).find("expired on"), std::string::npos) << message;
  EXPECT_EQ(LoadAgent(AgentDir("future", "future.crt", "future.key"), message), 1);
  EXPECT_NE(std::string(message).find("not valid before"), std::string::npos) << message;
  EXPECT_EQ(LoadAgent(AgentDir("good", "agent.crt", "agent.key"), message), 0);
  EXPECT_STREQ(message, "");
  EXPECT_TRUE(tls_server_enabled());
  EXPECT_FALSE(tls_server_mutual());
}

TEST_F(TlsTest, ManagerFilesThatCannotServeNameTheFile) {
  char err[kTlsMessageSize];
  EXPECT_EQ(tls_client_context(Path("nothing.crt").c_str(), nullptr, nullptr, err), nullptr);
  EXPECT_NE(std::string(err).find("nothing.crt"), std::string::npos) << err;
  EXPECT_EQ(tls_client_context(Path("ca.key").c_str(), nullptr, nullptr, err), nullptr);
  EXPECT_NE(std::string(err).find("ca.key: not a usable CA"), std::string::npos) << err;
  EXPECT_EQ(tls_client_context(Path("ca.crt").c_str(), Path("manager.crt").c_str(),
                               Path("agent.key").c_str(), err),
            nullptr);
  EXPECT_NE(std::string(err).find("does not match"), std::string::npos) << err;
  EXPECT_EQ(tls_client_context(Path("ca.crt").c_str(), Path("manager.crt").c_str(), nullptr, err),
            nullptr);
}

// Who must fail, and the reason each side gives.
TEST_F(TlsTest, HandshakesThatMustFail) {
  struct Case {
    const char* tag;
    const char* agent;         // the agent's certificate (and key) stem
    bool mutual;               // managers.crt = ca.crt
    const char* manager;       // stem of the manager's certificate, "" for none
    const char* host;          // the name the manager asked for
    const char* agent_says;    // in the agent's reason ("" = it may complete)
    const char* manager_says;  // in the manager's reason
  } cases[] = {
      {"wrong-address", "agent", false, "", "127.0.0.2", "",
       "certificate verify failed: IP address mismatch"},
      {"wrong-name", "agent", false, "", "agent.example", "",
       "certificate verify failed: hostname mismatch"},
      {"wrong-ipv6-address", "agent", false, "", "::2", "",
       "certificate verify failed: IP address mismatch"},
      {"expired", "expired", false, "", "127.0.0.1", "", "certificate has expired"},
      {"other-ca", "stranger", false, "", "127.0.0.1", "",
       "unable to get local issuer certificate"},
      {"no-manager-cert", "agent", true, "", "127.0.0.1", "peer did not return a certificate", ""},
      {"manager-other-ca", "agent", true, "stranger", "127.0.0.1", "certificate verify failed", ""},
      {"manager-expired", "agent", true, "expired", "127.0.0.1", "certificate has expired", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string d = AgentDir(std::string("hs-") + c.tag, std::string(c.agent) + ".crt",
                             std::string(c.agent) + ".key", c.mutual ? "ca.crt" : "");
    char message[kTlsMessageSize];
    ASSERT_GE(LoadAgent(d, message), 0) << message;
    std::string cert = *c.manager ? Path(std::string(c.manager) + ".crt") : "";
    std::string key = *c.manager ? Path(std::string(c.manager) + ".key") : "";
    Context client(tls_client_context(Path("ca.crt").c_str(), *c.manager ? cert.c_str() : nullptr,
                                      *c.manager ? key.c_str() : nullptr, message));
    ASSERT_TRUE(client) << message;
    Pair p;
    EXPECT_FALSE(p.Handshake(client.get(), c.host));
    if (*c.agent_says) {
      EXPECT_EQ(p.agent_rc, -1);
      EXPECT_NE(std::string(p.agent_err).find(c.agent_says), std::string::npos) << p.agent_err;
    }
    if (*c.manager_says) {
      EXPECT_EQ(p.manager_rc, -1);
      EXPECT_NE(std::string(p.manager_err).find(c.manager_says), std::string::npos)
          << p.manager_err;
    }
  }
}

TEST_F(TlsTest, MutualHandshakeByNameAndAddress) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("mutual", "agent.crt", "agent.key", "ca.crt"), message), 0);
  EXPECT_TRUE(tls_server_mutual());
  Context client(tls_client_context(Path("ca.crt").c_str(), Path("manager.crt").c_str(),
                                    Path("manager.key").c_str(), message));
  ASSERT_TRUE(client) << message;
  // An address is checked against the certificate's addresses and sent as
  // no server name, which may only be a name.
  struct Case {
    const char* host;
    const char* server_name;
  } cases[] = {
      {"127.0.0.1", nullptr}, {"localhost", "localhost"}, {"::1", nullptr}, {"0:0::1", nullptr}};
  for (const Case& c : cases) {
    Pair p;
    EXPECT_TRUE(p.Handshake(client.get(), c.host))
        << c.host << ": " << p.agent_err << " / " << p.manager_err;
    EXPECT_EQ(SSL_version(p.agent.tls), TLS1_3_VERSION);
    const char* sent = SSL_get_servername(p.agent.tls, TLSEXT_NAMETYPE_host_name);
    EXPECT_STREQ(c.server_name, sent) << c.host;
  }
}

// One write is one read at the other end, as with a socket; the end of the
// connection reads as 0; a write to a peer that has gone is EPIPE, with no
// SIGPIPE to end the process.
TEST_F(TlsTest, ReadsAndWritesBehaveAsASocketDoes) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("rw", "agent.crt", "agent.key"), message), 0);
  Context client(tls_client_context(Path("ca.crt").c_str(), nullptr, nullptr, message));
  ASSERT_TRUE(client);
  Pair p;
  ASSERT_TRUE(p.Handshake(client.get(), "127.0.0.1")) << p.agent_err << " / " << p.manager_err;
  ASSERT_EQ(transport_write(&p.manager, "first"), 5);
  ASSERT_EQ(transport_write(&p.manager, "second"), 6);
  char buf[64];
  EXPECT_EQ(transport_read(&p.agent, buf), 5);
  EXPECT_EQ(std::string(buf, 5), "first");
  EXPECT_EQ(transport_read(&p.agent, buf), 6);
  EXPECT_EQ(transport_read(&p.agent, buf), -1);
  EXPECT_EQ(errno, EAGAIN);

  transport_end(&p.manager);  // close_notify
  p.manager_fd.reset();
  EXPECT_EQ(transport_read(&p.agent, buf), 0);
  signal(SIGPIPE, SIG_DFL);
  ssize_t n = transport_write(&p.agent, "late");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

// Clients the agent must turn away however willing they are: an old
// protocol version, a suite without forward secrecy or AEAD.
TEST_F(TlsTest, OldProtocolsAndSuitesAreRefused) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("modern", "agent.crt", "agent.key"), message), 0);
  struct Case {
    const char* tag;
    int max_version;
    const char* suites;
  } cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0"},
      {"TLS 1.0", TLS1_VERSION, "ALL:@SECLEVEL=0"},
      {"RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA256"},
      {"CBC suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    Context client(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(client.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(client.get(), c.max_version);
    ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.suites), 1);
    SSL_CTX_load_verify_file(client.get(), Path("ca.crt").c_str());
    Pair p;
    EXPECT_FALSE(p.Handshake(client.get(), "127.0.0.1"));
    EXPECT_EQ(p.agent_rc, -1);
  }
}

// TLS 1.2 works, but a manager that asks to renegotiate gets nowhere.
TEST_F(TlsTest, Tls12WithoutRenegotiation) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("tls12", "agent.crt", "agent.key"), message), 0);
  Context client(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  SSL_CTX_load_verify_file(client.get(), Path("ca.crt").c_str());
  Pair p;
  ASSERT_TRUE(p.Handshake(client.get(), "127.0.0.1")) << p.agent_err << " / " << p.manager_err;
  EXPECT_EQ(SSL_version(p.agent.tls), TLS1_2_VERSION);
  EXPECT_EQ(SSL_get_current_compression(p.agent.tls), nullptr);
  ASSERT_EQ(SSL_renegotiate(p.manager.tls), 1);
  char buf[16];
  for (int turn = 0; turn < 10; ++turn) {
    SSL_do_handshake(p.manager.tls);
    transport_read(&p.agent, buf);
  }
  EXPECT_EQ(SSL_renegotiate_pending(p.manager.tls), 1);
  EXPECT_EQ(SSL_total_renegotiations(p.agent.tls), 0);
}

TEST_F(TlsTest, ManagerNamesAPlainAgent) {
  char message[kTlsMessageSize];
  Context client(tls_client_context(Path("ca.crt").c_str(), nullptr, nullptr, message));
  ASSERT_TRUE(client);
  Pair p;
  ASSERT_EQ(write(p.agent_fd.get(), "READY 12345678\n", 15), 15);
  ASSERT_EQ(tls_client_start(&p.manager, p.manager_fd.get(), client.get(), "127.0.0.1", message),
            0);
  short events;
  int rc = 0;
  for (int i = 0; i < 10 && rc == 0; ++i) rc = tls_handshake_step(&p.manager, &events, message);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(message, "the agent speaks plain text on this port, not TLS");
}

TEST_F(TlsTest, StalledPeerEndsAtTheLimit) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("stall", "agent.crt", "agent.key"), message), 0);
  Pair p;
  ASSERT_EQ(tls_server_start(&p.agent, p.agent_fd.get(), message), 0);
  // Half a client hello, then nothing.
  ASSERT_EQ(write(p.manager_fd.get(), "\x16\x03\x01\x02\x00\x01", 6), 6);
  EXPECT_EQ(tls_handshake(&p.agent, 300, message), -1);
  EXPECT_STREQ(message, "no complete handshake within 0.3 s");
}

// The warm-up handshake at load presents a throwaway certificate as a
// manager's, neither listed nor signed by a CA: it must complete whatever
// admits managers and whatever the agent's own certificate is fit for.
TEST_F(TlsTest, WarmUpCompletesWithMutualTls) {
  struct Case {
    const char* tag;
    const char* cert;
    const char* managers;
    const char* pins;
  } cases[] = {
      {"plain", "agent", "", nullptr},
      {"ca", "agent", "ca.crt", nullptr},
      {"ca-server-only", "server-only", "ca.crt", nullptr},
      {"other-ca-server-only", "server-only", "other.crt", nullptr},
      {"pins-server-only", "server-only", "", "# none yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    char message[kTlsMessageSize];
    std::string d = AgentDir(std::string("warm-") + c.tag, std::string(c.cert) + ".crt",
                             std::string(c.cert) + ".key", c.managers, c.pins);
    ASSERT_GE(LoadAgent(d, message), 0) << message;
    tls_server_warm_up();
    EXPECT_TRUE(tls_server_warmed());
  }
}

// managers.pins admits a manager by its key alone; with managers.crt
// beside it, a CA's signature admits too. Every refusal happens in the
// handshake, and the agent's reason names the key it refused.
TEST_F(TlsTest, ManagersAdmittedByListedKeyOrCa) {
  std::string listed = Fingerprint("stranger") + "\n";
  struct Case {
    const char* tag;
    const char* managers;  // managers.crt from this file, or ""
    const char* manager;   // the manager's certificate stem, "" for none
    bool admitted;
    std::string agent_says;  // in the agent's reason when refused, or its peer text
  } cases[] = {
      {"pins-listed", "", "stranger", true,
       "key " + Fingerprint("stranger") + " listed in managers.pins"},
      {"pins-unlisted", "", "manager", false,
       "the manager's key " + Fingerprint("manager") + " is not in managers.pins"},
      {"pins-none", "", "", false, "peer did not return a certificate"},
      {"both-listed", "ca.crt", "stranger", true, "listed in managers.pins"},
      {"both-signed", "ca.crt", "manager", true,
       "key " + Fingerprint("manager") + ", certificate CN=manager signed by a CA of managers.crt"},
      {"both-neither", "ca.crt", "expired", false,
       "certificate has expired; its key " + Fingerprint("expired") + " is not in managers.pins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    char message[kTlsMessageSize];
    std::string d = AgentDir(std::string("pins-") + c.tag, "agent.crt", "agent.key", c.managers,
                             listed.c_str());
    ASSERT_EQ(LoadAgent(d, message), 0) << message;
    EXPECT_TRUE(tls_server_mutual());
    std::string cert = *c.manager ? Path(std::string(c.manager) + ".crt") : "";
    std::string key = *c.manager ? Path(std::string(c.manager) + ".key") : "";
    Context client(tls_client_context(Path("ca.crt").c_str(), *c.manager ? cert.c_str() : nullptr,
                                      *c.manager ? key.c_str() : nullptr, message));
    ASSERT_TRUE(client) << message;
    Pair p;
    bool done = p.Handshake(client.get(), "127.0.0.1");
    // A TLS 1.3 manager learns of its refusal on its first read.
    if (done) {
      char buf[8];
      done = transport_write(&p.agent, "READY") == 5 && transport_read(&p.manager, buf) == 5;
    }
    EXPECT_EQ(done, c.admitted) << p.agent_err << " / " << p.manager_err;
    char peer[kPeerTextSize];
    tls_peer_text(&p.agent, peer);
    std::string said = c.admitted ? peer : p.agent_err;
    EXPECT_NE(said.find(c.agent_says), std::string::npos) << said;
  }
}

TEST_F(TlsTest, ManagersPinsThatCannotServeNameTheLine) {
  char message[kTlsMessageSize];
  std::string d = AgentDir("pins-bad", "agent.crt", "agent.key", "", "# ok\nSHA256:not-a-key\n");
  EXPECT_EQ(LoadAgent(d, message), -1);
  EXPECT_EQ(std::string(message),
            d + "/managers.pins line 2: not a key fingerprint (SHA256: and 43 base64 characters)");
  // A list with no key admits nobody: loaded, with a warning.
  d = AgentDir("pins-empty", "agent.crt", "agent.key", "", "# nobody\n");
  EXPECT_EQ(LoadAgent(d, message), 1);
  EXPECT_EQ(std::string(message), d + "/managers.pins lists no key: no manager can connect");
}

// A manager with a pin checks the agent's key and nothing else of its
// certificate; without one a CA decides, and trust_new accepts what no CA
// vouches for. Each verdict carries the key the agent presented.
TEST_F(TlsTest, ManagerJudgesTheAgentsKey) {
  KeyPin agent_pin{}, expired_pin{}, other_pin{};
  ASSERT_EQ(key_pin_parse(Fingerprint("agent"), &agent_pin), 0);
  ASSERT_EQ(key_pin_parse(Fingerprint("expired"), &expired_pin), 0);
  ASSERT_EQ(key_pin_parse(Fingerprint("manager"), &other_pin), 0);
  struct Case {
    const char* tag;
    const char* agent;  // the agent's certificate stem
    const char* ca;     // the manager's CA file
    const char* host;
    const KeyPin* pin;
    bool trust_new;
    AgentKey verdict;
    const char* manager_says;  // "" when it completes
  } cases[] = {
      {"ca-vouches", "agent", "ca.crt", "127.0.0.1", nullptr, false, AgentKey::kCa, ""},
      {"ca-vouches-trust-new", "agent", "ca.crt", "127.0.0.1", nullptr, true, AgentKey::kCa, ""},
      {"unknown", "agent", "other.crt", "127.0.0.1", nullptr, false, AgentKey::kUnknown,
       "certificate verify failed: unable to get local issuer certificate; the agent's key is "},
      {"wrong-name-unknown", "agent", "ca.crt", "agent.example", nullptr, false, AgentKey::kUnknown,
       "hostname mismatch; the agent's key is "},
      {"trust-new", "agent", "other.crt", "agent.example", nullptr, true, AgentKey::kNew, ""},
      {"pinned", "agent", "other.crt", "agent.example", &agent_pin, false, AgentKey::kPinned, ""},
      // Out of its dates, from another CA, under another name: the key counts.
      {"pinned-expired", "expired", "other.crt", "agent.example", &expired_pin, false,
       AgentKey::kPinned, ""},
      {"changed", "agent", "ca.crt", "127.0.0.1", &other_pin, true, AgentKey::kChanged,
       "the agent's key has changed: it presents "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    char message[kTlsMessageSize];
    std::string stem = c.agent;
    ASSERT_GE(LoadAgent(AgentDir("judge-" + stem, stem + ".crt", stem + ".key"), message), 0);
    Context client(tls_client_context(Path(c.ca).c_str(), nullptr, nullptr, message));
    ASSERT_TRUE(client) << message;
    AgentKeyCheck check;
    check.pin = c.pin;
    check.trust_new = c.trust_new;
    Pair p;
    bool done = p.Handshake(client.get(), c.host, &check);
    EXPECT_EQ(done, *c.manager_says == '\0') << p.manager_err;
    EXPECT_EQ(check.verdict, c.verdict);
    char seen[kFingerprintSize];
    key_pin_text(check.seen, seen);
    EXPECT_EQ(seen, Fingerprint(stem));
    if (!done) {
      EXPECT_NE(std::string(p.manager_err).find(c.manager_says), std::string::npos)
          << p.manager_err;
      EXPECT_NE(std::string(p.manager_err).find(seen), std::string::npos) << p.manager_err;
    }
  }
}

TEST_F(TlsTest, LoadedAgentKnowsItsFingerprint) {
  char message[kTlsMessageSize];
  ASSERT_EQ(LoadAgent(AgentDir("own-fp", "agent.crt", "agent.key"), message), 0);
  char fp[kFingerprintSize];
  tls_server_fingerprint(fp);
  EXPECT_EQ(fp, Fingerprint("agent"));
}

}  // namespace
