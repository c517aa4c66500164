// The privileged side against forged requests: a session process that has
// been taken over can send any bytes on its channel. Each request that
// does not fit is refused and logged, and nothing is done for it.
#include "monitor/monitor.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "common/fd.h"
#include "common/globals.h"
#include "common/paths.h"
#include "log/log.h"
#include "protocol/commands.h"
#include "protocol/limits.h"
#include "registry/lookup.h"
#include "registry/update.h"
#include "testing/test_support.h"
#include "testing/tls_certs.h"
#include "transport/tls_server.h"

namespace ts = testing_support;

namespace {

// Linear search of kCommands by keyword. When no keyword matches it returns 999, which
// monitor_message judges like any other out-of-range command number as long as the table has fewer
// rows than that.
uint32_t IndexOf(const char* keyword) {
  for (uint32_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    if (strcmp(kCommands[i].keyword, keyword) == 0) return i;
  return 999;
}

// Each test gets a fresh root and log file, plus two command scripts that write their arguments
// into one marker file, so the file's presence and contents prove whether a script ran and what it
// got. A channel pair stands for the session: one end is held as the listener's, the other as the
// session process's.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ResetRoot();
    log_path_ = ts::Root() + "/var/opt/feltwig/log/monitor.log";
    ts::RemoveFile(log_path_);
    ASSERT_EQ(0, InitLog(log_path_.c_str()));
    marker_ = ts::Root() + "/tmp/script-ran";
    ts::RemoveFile(marker_);
    // Both scripts write the same marker, so a test that expects no script to run only has to
    // check that the file is absent.
    for (const char* name : {"update", "version"}) {
      ts::WriteFile(std::string(kScriptDir) + "/" + name,
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + marker_ + "\n", 0755);
    }
    int fds[2];
    ASSERT_EQ(0, channel_pair(fds));
    // session_.channel is the end monitor_message sends its answers on; peer_ is the end the test
    // reads them from, as the session process would.
    session_.channel = fds[0];
    peer_.reset(fds[1]);
    // The manager's name is the only identity a request is judged by, and every expected log line
    // below carries it.
    snprintf(session_.manager, sizeof session_.manager, "127.0.0.7");
  }
  void TearDown() override {
    // A worker still running is taken through Finish, which reaps it and lets monitor_worker_done
    // close its result channel.
    if (session_.worker != 0) Finish();
    if (session_.channel >= 0) close(session_.channel);
    CloseLog(log_file);
    // log_file is a global, so it is cleared after closing and nothing keeps pointing at the
    // closed stream.
    log_file = nullptr;
  }

  // Sends a text request as a session would, but with whatever fields the
  // test forges; returns monitor_message's result.
  int Forge(uint32_t type, uint32_t command, const std::string& text, long text_len = -1,
            std::size_t cut = 0) {
    TextRequest r{};
    r.h.type = type;
    r.command = command;
    // A text_len of -1 takes the text's own size; any other value forges the length field apart
    // from the bytes, as the 1 << 20 case does.
    r.text_len = static_cast<uint32_t>(text_len < 0 ? static_cast<long>(text.size()) : text_len);
    // The copy is capped at the text field's room, so a forged length never makes the test write
    // past r.
    memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));
    AnyMessage m;
    memcpy(&m, &r, sizeof r);
    // The length is what a receive would report: the head plus the real text, less `cut`. For
    // example, "abc" with cut 2 gives kTextRequestHead + 1 while text_len still says 3, and TextOf
    // refuses it.
    std::size_t len = kTextRequestHead + text.size() - cut;
    return monitor_message(&session_, m, len);
  }

  // The answer the session got, or -1 when none came.
  int Answer(int* value = nullptr) {
    pollfd p{peer_.get(), POLLIN, 0};
    // Waits at most five seconds. -1 covers both no answer and a message that is not exactly a
    // StatusMsg, so a signature or a piece of script output also reads as -1 here.
    if (poll(&p, 1, 5000) != 1) return -1;
    AnyMessage m;
    ssize_t n = channel_receive(peer_.get(), &m, sizeof m);
    if (n != static_cast<ssize_t>(sizeof(StatusMsg)) || m.h.type != kMsgStatus) return -1;
    if (value != nullptr) *value = m.status.value;
    return m.status.status;
  }

  // Waits for the worker's report and passes it on, as the listener does.
  void Finish() {
    StatusMsg m;
    // A short read, such as the 0 bytes left after a worker dies, is passed on as a null result.
    ssize_t n = channel_receive(session_.worker_result, &m, sizeof m);
    // The pid is saved first because monitor_worker_done clears session_.worker and closes
    // worker_result; the saved pid is then reaped so no child is left behind.
    pid_t worker = session_.worker;
    monitor_worker_done(&session_, n == static_cast<ssize_t>(sizeof m) ? &m : nullptr);
    int status;
    waitpid(worker, &status, 0);
  }

  std::string Log() { return ts::ReadFile(log_path_); }

  // Starts as the struct's defaults (no channel, unregistered, no requests, no worker) until SetUp
  // gives it a channel and a name.
  MonitorSession session_;
  UniqueFd peer_;
  std::string log_path_, marker_;
};

}  // namespace

// The cases run in turn on one session and one log, and the whole log is searched for each case's
// reason.
TEST_F(MonitorTest, RequestsThatDoNotFitAreRefusedLoggedAndNotDone) {
  struct Case {
    const char* what;
    bool registered;
    uint32_t type;
    uint32_t command;
    std::string text;
    long text_len;    // forged length field; -1: the text's own
    std::size_t cut;  // bytes missing from the message's end
    const char* logged;
  } cases[] = {
      {"script for an unregistered manager", false, kMsgScript, IndexOf("update"), "x", -1, 0,
       "a script for an unregistered manager"},
      {"script number out of the table", true, kMsgScript, 4000, "x", -1, 0,
       "a script that is not a maintenance command"},
      {"a command that is not a script", true, kMsgScript, IndexOf("passwd"), "x", -1, 0,
       "a script that is not a maintenance command"},
      {"streamed script for an unregistered manager", false, kMsgScriptStream, IndexOf("update"),
       "x", -1, 0, "a script for an unregistered manager"},
      {"the stream itself as a script", true, kMsgScriptStream, IndexOf("stream"), "x", -1, 0,
       "a script that is not a maintenance command"},
      {"length beyond the buffer", true, kMsgScript, IndexOf("update"), "x", 1 << 20, 0,
       "a malformed request"},
      {"length beyond the message", true, kMsgScript, IndexOf("update"), "abc", 3, 2,
       "a malformed request"},
      {"a NUL inside the text", true, kMsgScript, IndexOf("update"), std::string("a\0b", 3), -1, 0,
       "a malformed request"},
      {"password change of an unregistered manager", false, kMsgPasswd, 0, "pw", -1, 0,
       "a password change of an unregistered manager"},
      {"removal by an unregistered manager", false, kMsgDeactivate, 0, "pw", -1, 0,
       "deregistration of an unregistered manager"},
      {"registration of a registered manager", true, kMsgRegister, 0, "pw", -1, 0,
       "registration of a registered manager"},
      {"an unknown kind", true, 77, 0, "pw", -1, 0, "a request of an unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Registration is set for each case because it picks the refusal. The text is checked first,
    // then registration, then the command number, so a script for an unregistered manager is
    // refused before its command is looked at.
    session_.registered = c.registered;
    // A refusal keeps the session reading, is answered kStatusRefused, and starts no worker.
    EXPECT_EQ(kMonitorRead, Forge(c.type, c.command, c.text, c.text_len, c.cut));
    EXPECT_EQ(kStatusRefused, Answer());
    EXPECT_EQ(0, session_.worker);
    EXPECT_NE(std::string::npos,
              Log().find("refused a request of manager(127.0.0.7): " + std::string(c.logged)))
        << Log();
  }
  // Neither marker nor registry exists afterwards, so nothing was carried out for any of the
  // refused requests.
  EXPECT_FALSE(ts::FileExists(marker_));
  EXPECT_FALSE(ts::FileExists(kRegistryPath));
}

TEST_F(MonitorTest, ControlByteInAScriptArgumentIsRefusedAndTheScriptNeverStarts) {
  session_.registered = true;
  // Newline, an escape sequence, DEL and carriage return: each is a control byte other than tab,
  // or is 0x7F.
  for (const char* text : {"a\nb", "x\x1b[2Jy", "\x7f", "\r"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("update"), text));
    int value = 0;
    EXPECT_EQ(kStatusRefused, Answer(&value));
    // The value -1 sets this refusal apart from the general refusal path, which answers with value
    // 0 and logs under "refused a request of".
    EXPECT_EQ(-1, value);
  }
  EXPECT_FALSE(ts::FileExists(marker_));
  // The newline is logged escaped, so the refused argument stays inside a single record.
  EXPECT_NE(std::string::npos, Log().find("its argument holds a control byte: a\\x0ab")) << Log();
  // A tab separates words, as a blank does.
  EXPECT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), "a\tb"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  // The marker holds the manager, then the argument's two words on separate lines: the tab split
  // the argument as a blank would.
  EXPECT_EQ("127.0.0.7\na\nb\n", ts::ReadFile(marker_));
}

// A streamed script's worker sends the session each piece of output as it
// comes, the end, and only then the status; a plain one sends the status
// alone.
TEST_F(MonitorTest, StreamedScriptSendsItsOutputItsEndThenTheStatus) {
  session_.registered = true;
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\necho one\necho two >&2\nexit 4\n",
                0755);
  // The same script runs both ways. Streamed, its standard output and error come as pieces 1 and
  // 2, then the end carries exit code 4, then the status; a plain run sends only the status, whose
  // value is also 4.
  for (uint32_t type : {kMsgScriptStream, kMsgScript}) {
    SCOPED_TRACE(type);
    // An empty argument gives text_len 0, which TextOf accepts.
    ASSERT_EQ(kMonitorWorker, Forge(type, IndexOf("update"), ""));
    // Finish blocks until the worker reports; the loop below then drains whatever the worker sent
    // the session.
    Finish();
    std::string got;
    for (;;) {
      pollfd p{peer_.get(), POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 5000));
      static ScriptMessage m;
      ssize_t n = channel_receive(peer_.get(), &m, sizeof m);
      ASSERT_GT(n, 0);
      std::size_t at = 0;
      ScriptPiece piece;
      std::string_view text;
      // One output message can pack several pieces; next_script_piece steps `at` through them
      // until it returns something other than 1.
      while (m.h.type == kMsgScriptOutput && next_script_piece(m.output, &at, &piece, &text) == 1)
        got += std::to_string(piece.stream) + ":" + std::string(text) + ";";
      if (m.h.type == kMsgScriptEnd)
        got += "end " + std::to_string(m.end.how) + " " + std::to_string(m.end.value) + ";";
      // The status is the last message the worker sends, so the loop ends on it.
      if (m.h.type == kMsgStatus) {
        got += "status " + std::to_string(m.status.status) + " " + std::to_string(m.status.value);
        break;
      }
    }
    // Lines of the two outputs may come in either order: they were not
    // written waiting for each other.
    if (type == kMsgScriptStream)
      EXPECT_TRUE(got == "1:one;2:two;end 0 4;status 1 4" ||
                  got == "2:two;1:one;end 0 4;status 1 4")
          << got;
    else
      EXPECT_EQ("status 1 4", got);
  }
}

TEST_F(MonitorTest, SecondRequestWhileOneIsOutstandingIsRefused) {
  session_.registered = true;
  // The sleep keeps the first worker outstanding while the second request arrives.
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\nsleep 1\n", 0755);
  ASSERT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), ""));
  // Refused because session_.worker is set, a check made before the budget and the request's type
  // are looked at.
  EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("version"), ""));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("a request while one is outstanding")) << Log();
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  // The rewritten update script only sleeps, so an absent marker shows that version's script never
  // started.
  EXPECT_FALSE(ts::FileExists(marker_));  // the version script never ran
}

TEST_F(MonitorTest, ARequestActsOnTheSessionsOwnManagerWhateverItCarries) {
  ASSERT_EQ(0, add_manager_key("127.0.0.7", "old"));
  ASSERT_EQ(0, add_manager_key("127.0.0.8", "theirs"));
  session_.registered = true;
  // A forged text that names another manager is only a password.
  ASSERT_EQ(kMonitorWorker, Forge(kMsgPasswd, 0, "127.0.0.8:mine"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  char password[64];
  ASSERT_EQ(1, get_manager_key("127.0.0.8", password, sizeof password));
  EXPECT_STREQ("theirs", password);
  ASSERT_EQ(1, get_manager_key("127.0.0.7", password, sizeof password));
  EXPECT_STREQ("127.0.0.8:mine", password);
}

TEST_F(MonitorTest, RegistrationWritesOneRecordAndKnowsTheClosedRegistry) {
  session_.registered = false;
  // The job never sets session_.registered, so the same session's second registration still
  // reaches a worker, which finds the record and answers kStatusAlreadyRegistered without writing.
  ASSERT_EQ(kMonitorWorker, Forge(kMsgRegister, 0, "pw"));
  Finish();
  EXPECT_EQ(kStatusDone, Answer());
  // The same session again: the record exists, nothing is written.
  ASSERT_EQ(kMonitorWorker, Forge(kMsgRegister, 0, "other"));
  Finish();
  EXPECT_EQ(kStatusAlreadyRegistered, Answer());
  char password[64];
  ASSERT_EQ(1, get_manager_key("127.0.0.7", password, sizeof password));
  EXPECT_STREQ("pw", password);

  // registration_closed is a global, so it is reset below and later tests register as usual.
  registration_closed = 1;
  // A manager with no record, so the refusal can only come from the closed registry.
  snprintf(session_.manager, sizeof session_.manager, "127.0.0.9");
  EXPECT_EQ(kMonitorRead, Forge(kMsgRegister, 0, "pw"));
  // Answered at once with no worker, and the session keeps reading.
  EXPECT_EQ(kStatusRegistrationClosed, Answer());
  registration_closed = 0;
  EXPECT_EQ(0, get_manager_key("127.0.0.9", password, sizeof password));
}

TEST_F(MonitorTest, BudgetAndSignatureAreCounted) {
  session_.registered = true;
  // Starting at the budget, the increment in monitor_message puts the count one past it, so the
  // request is refused before its type is looked at.
  session_.requests = kReceiveBudget;
  EXPECT_EQ(kMonitorRead, Forge(kMsgScript, IndexOf("update"), ""));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("more requests than the session's budget")) << Log();
  EXPECT_FALSE(ts::FileExists(marker_));

  // A second signature in one session is refused before any key is used.
  session_.requests = 0;
  // The flag marks a handshake already signed in this session. This fixture loads no key, so the
  // refusal has to come before any signing is tried.
  session_.signed_handshake = true;
  AnyMessage m{};
  m.sign.h.type = kMsgSign;
  // parts.len 32 with a matching message length keeps the request well formed, so only the
  // one-signature rule can refuse it.
  m.sign.parts.len = 32;
  EXPECT_EQ(kMonitorRead, monitor_message(&session_, m, kSignRequestHead + 32));
  EXPECT_EQ(kStatusRefused, Answer());
  EXPECT_NE(std::string::npos, Log().find("a second handshake signature")) << Log();
}

TEST_F(MonitorTest, AWorkerThatDiesWithoutAWordEndsItsSession) {
  session_.registered = true;
  // The long sleep keeps the worker alive until the test kills it.
  ts::WriteFile(std::string(kScriptDir) + "/update", "#!/bin/sh\nsleep 30\n", 0755);
  ASSERT_EQ(kMonitorWorker, Forge(kMsgScript, IndexOf("update"), ""));
  pid_t worker = session_.worker;
  ASSERT_EQ(0, kill(worker, SIGKILL));
  int status;
  ASSERT_EQ(worker, waitpid(worker, &status, 0));
  StatusMsg m;
  // After the kill, the result channel gives 0 bytes: the worker's end closed with no report.
  EXPECT_EQ(0, channel_receive(session_.worker_result, &m, sizeof m));
  // A null result, as Finish would pass after a short read: the session ends and its worker slot
  // is cleared.
  EXPECT_EQ(kMonitorEnd, monitor_worker_done(&session_, nullptr));
  EXPECT_EQ(0, session_.worker);
  EXPECT_NE(std::string::npos, Log().find("ended without a result")) << Log();
}

TEST_F(MonitorTest, FilterKillIsLoggedWithTheCallNumber) {
  AnyMessage m{};
  // The message's own pid and call number are logged as they came, not session_.pid, which stays 0
  // here.
  m.kill = FilterKillMsg{{kMsgFilterKill}, 4242, 257};
  EXPECT_EQ(kMonitorRead, monitor_message(&session_, m, sizeof m.kill));
  EXPECT_NE(std::string::npos,
            Log().find("session 4242 of manager(127.0.0.7) was killed by the system-call filter: "
                       "system call 257"))
      << Log();
}

// The listener answers without waiting: a session that never reads its
// answers fills its channel and is ended, instead of stopping the
// listener for every other session.
TEST_F(MonitorTest, ASessionThatReadsNoAnswersEnds) {
  // Unregistered, so each script request is refused with an answer the peer never reads. The
  // answers fill the channel until a non-blocking send fails with EAGAIN and Send ends the
  // session.
  session_.registered = false;
  int next = kMonitorRead;
  int sent = 0;
  // 5000 caps the loop, and a failure reports how many requests were sent.
  for (; sent < 5000 && next == kMonitorRead; ++sent) {
    // Resetting the count keeps every request refused for the same reason, never for the budget.
    session_.requests = 0;
    next = Forge(kMsgScript, IndexOf("update"), "x");
  }
  EXPECT_EQ(kMonitorEnd, next) << "after " << sent << " requests";
  EXPECT_NE(std::string::npos, Log().find("reads no answers")) << Log();
}

// --- Handshake signatures asked by a session that has been taken over ---

namespace {

std::string Bytes(std::size_t n, unsigned char c) { return std::string(n, static_cast<char>(c)); }

// TLS 1.2's ECDHE parameters: curve type, group, point length, point.
std::string Params(unsigned char type, uint16_t group, std::size_t point_len,
                   const std::string& point) {
  // The head is four bytes: curve type, the group big-endian in two bytes, and the point length in
  // one byte, cut to its low 8 bits. The stated length need not match the point, which lets cases
  // forge a mismatch.
  std::string p = {static_cast<char>(type), static_cast<char>(group >> 8),
                   static_cast<char>(group & 0xFF), static_cast<char>(point_len)};
  return p + point;
}

std::string NistPoint(std::size_t n, unsigned char first = 4) {
  // The first byte (4 by default, 2 in the compressed-point case) is followed by n - 1 filler
  // bytes.
  return char(first) + Bytes(n - 1, 0x5A);
}

TlsSignParts Parts(uint32_t content, uint32_t scheme, const std::string& data) {
  // Fixed client and server randoms let SignedBytes rebuild the input; len keeps data's full size
  // while the copy is capped at p.data's room.
  TlsSignParts p{};
  p.content = content;
  p.scheme = scheme;
  memset(p.client_random, 'c', sizeof p.client_random);
  memset(p.server_random, 's', sizeof p.server_random);
  p.len = static_cast<uint32_t>(data.size());
  memcpy(p.data, data.data(), std::min(data.size(), sizeof p.data));
  return p;
}

// What the key's side must have signed for `p`.
std::string SignedBytes(const TlsSignParts& p) {
  std::string data(reinterpret_cast<const char*>(p.data), p.len);
  // The listener must add this prefix itself, so a verify over these bytes and a failed verify
  // over the bare data show it never signs the session's bytes as they were given.
  if (p.content == kTlsSign13CertificateVerify)
    return Bytes(64, ' ') + "TLS 1.3, server CertificateVerify" + std::string(1, '\0') + data;
  return std::string(reinterpret_cast<const char*>(p.client_random), 32) +
         std::string(reinterpret_cast<const char*>(p.server_random), 32) + data;
}

// True when `sig` verifies over `data` with `pub` under `scheme`.
bool Verifies(EVP_PKEY* pub, const TlsScheme& scheme, const std::string& data,
              const std::string& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* ctx = nullptr;
  // The Init hashes with the scheme's digest, so `data` here is the message itself, not a digest
  // of it.
  bool ok = EVP_DigestVerifyInit_ex(md, &ctx, scheme.digest, nullptr, nullptr, pub, nullptr) == 1;
  // RSA schemes need their padding set: PSS with a salt as long as the digest, or PKCS #1 v1.5.
  if (ok && scheme.key == TlsKeyKind::kRsa)
    ok = EVP_PKEY_CTX_set_rsa_padding(
             ctx, scheme.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
         (!scheme.pss || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1);
  ok =
      ok && EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // The key context from the Init belongs to md and is freed with it; the error queue is cleared
  // so a failed verify leaves nothing for later OpenSSL calls.
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

// True when `sig` is a signature of `digest` taken as a digest already: what
// a signer of raw digests would have given.
bool VerifiesAsDigest(EVP_PKEY* pub, const std::string& digest, const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  // EVP_PKEY_verify treats `digest` as already hashed, so success would mean the session's bytes
  // were signed as a digest just as they came.
  bool ok =
      ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Adds a loaded signing key and its public half for checking signatures. TearDown restores
// log_mask, which the case table raises so that debug records are written.
class MonitorSignTest : public MonitorTest {
 protected:
  void TearDown() override {
    log_mask = saved_mask_;
    EVP_PKEY_free(pub_);
    MonitorTest::TearDown();
  }

  // Makes the listener's side hold a key of `kind` (tls_certs.h), as it
  // does after start.
  void UseKey(const std::string& kind) {
    // Each key kind gets its own directory and CA. tls_server_load and then tls_key_load put the
    // server key into this process, as the listener holds it after start.
    std::string dir = ts::Root() + "/tls-sign-" + kind;
    ASSERT_EQ(0, ts::MakeDirs(dir));
    ASSERT_EQ(0, ts::MakeCa(dir, "ca"));
    ASSERT_EQ(0, ts::MakeCert(dir, "ca", {"agent", {"IP:127.0.0.1"}, -1, 30, "serverAuth", kind}));
    char message[kTlsMessageSize];
    ASSERT_GE(tls_server_load(dir.c_str(), message), 0) << message;
    ASSERT_EQ(0, tls_key_load(message)) << message;
    FILE* f = fopen((dir + "/agent.crt").c_str(), "re");
    ASSERT_NE(nullptr, f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(nullptr, cert);
    EVP_PKEY_free(pub_);
    // The public key is read back from the issued certificate, replacing any earlier one, so
    // checks use the very key that was loaded.
    pub_ = X509_get_pubkey(cert);
    X509_free(cert);
  }

  // Sends a signature request of `parts` as a session would, `len` bytes
  // of it (-1: as many as its parts say). Returns its signature, or
  // "refused" when it was refused.
  std::string Ask(const TlsSignParts& parts, long len = -1) {
    AnyMessage m{};
    m.sign.h.type = kMsgSign;
    m.sign.parts = parts;
    // By default the size is the head plus parts.len, which monitor_message expects; a caller
    // passes another size to forge a disagreement.
    std::size_t size = len < 0 ? kSignRequestHead + parts.len : static_cast<std::size_t>(len);
    EXPECT_EQ(kMonitorRead, monitor_message(&session_, m, size));
    pollfd p{peer_.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "no answer";
    ssize_t n = channel_receive(peer_.get(), &m, sizeof m);
    // A refusal arrives as a StatusMsg. Anything else must be a signature with ok set, whose
    // received size equals its head plus its len.
    if (n == static_cast<ssize_t>(sizeof(StatusMsg)) && m.h.type == kMsgStatus &&
        m.status.status == kStatusRefused)
      return "refused";
    if (m.h.type != kMsgSignature || m.signature.ok != 1 ||
        n != static_cast<ssize_t>(kSignatureReplyHead + m.signature.len))
      return "a malformed answer";
    return std::string(reinterpret_cast<const char*>(m.signature.sig), m.signature.len);
  }

  // A new session of the same manager.
  void NextSession() {
    // Resets only what a new session would: the one-signature flag and the request count. The
    // manager and the registration flag stay.
    session_.signed_handshake = false;
    session_.requests = 0;
  }

  EVP_PKEY* pub_ = nullptr;
  // Read when the fixture is built, before the test body changes log_mask.
  int saved_mask_ = log_mask;
};

constexpr uint32_t k13 = kTlsSign13CertificateVerify;
constexpr uint32_t k12 = kTlsSign12KeyExchange;

}  // namespace

// Whatever a taken-over session sends, the listener signs only a server's
// handshake content that it builds itself: an arbitrary digest comes back
// signed behind TLS 1.3's context, never as itself; everything else that
// breaks the rules is refused, logged, and signs nothing.
TEST_F(MonitorSignTest, OnlyAServersHandshakeContentIsSigned) {
  // The two parameter blocks the accepted TLS 1.2 cases use. The one named x25519 has a point
  // starting 0x77 and is still signed, so the first-byte rule checked by the compressed-point case
  // applies only where that case's group is used.
  const std::string p256 = Params(3, 23, 65, NistPoint(65));
  const std::string x25519 = Params(3, 29, 32, Bytes(32, 0x77));
  struct Case {
    const char* what;
    const char* key;
    TlsSignParts parts;
    const char* refused;  // the reason logged; null: signed
  } cases[] = {
      {"arbitrary 32 bytes as a TLS 1.3 hash", "P-256", Parts(k13, 0x0403, Bytes(32, 0xAB)),
       nullptr},
      {"a SHA-384 transcript hash", "P-256", Parts(k13, 0x0403, Bytes(48, 0xAB)), nullptr},
      {"TLS 1.2 with P-256 parameters", "P-256", Parts(k12, 0x0403, p256), nullptr},
      {"TLS 1.2, another hash, X25519", "P-256", Parts(k12, 0x0603, x25519), nullptr},
      {"a 31-byte hash", "P-256", Parts(k13, 0x0403, Bytes(31, 1)),
       "a transcript hash of a wrong length"},
      {"a 64-byte hash", "P-256", Parts(k13, 0x0403, Bytes(64, 1)),
       "a transcript hash of a wrong length"},
      {"an empty hash", "P-256", Parts(k13, 0x0403, ""), "a transcript hash of a wrong length"},
      {"TLS 1.3 with another curve's scheme", "P-256", Parts(k13, 0x0503, Bytes(32, 1)),
       "a signature scheme that TLS 1.3 does not allow for the key"},
      {"an RSA scheme for an EC key", "P-256", Parts(k13, 0x0804, Bytes(32, 1)),
       "a signature scheme that does not fit the key"},
      {"ecdsa_sha1", "P-256", Parts(k12, 0x0203, p256), "an unknown signature scheme"},
      {"an unknown scheme", "P-256", Parts(k13, 0xFFFF, Bytes(32, 1)),
       "an unknown signature scheme"},
      {"an unknown kind of content", "P-256", Parts(3, 0x0403, Bytes(32, 1)),
       "a handshake signature of an unknown kind"},
      {"explicit curve parameters", "P-256", Parts(k12, 0x0403, Params(1, 23, 65, NistPoint(65))),
       "key exchange parameters of another curve type"},
      {"secp256k1", "P-256", Parts(k12, 0x0403, Params(3, 22, 65, NistPoint(65))),
       "key exchange parameters of a group the agent does not offer"},
      {"an FFDHE group", "P-256", Parts(k12, 0x0403, Params(3, 256, 64, Bytes(64, 9))),
       "key exchange parameters of a group the agent does not offer"},
      {"a short point", "P-256", Parts(k12, 0x0403, Params(3, 23, 64, NistPoint(64))),
       "a key exchange point of a wrong length"},
      {"a point longer than it says", "P-256", Parts(k12, 0x0403, Params(3, 23, 65, NistPoint(66))),
       "a key exchange point of a wrong length"},
      {"a compressed point", "P-256", Parts(k12, 0x0403, Params(3, 23, 65, NistPoint(65, 2))),
       "a key exchange point that is not uncompressed"},
      {"three bytes of parameters", "P-256", Parts(k12, 0x0403, p256.substr(0, 3)),
       "key exchange parameters too short"},
      {"TLS 1.3 with PSS", "RSA", Parts(k13, 0x0804, Bytes(32, 0xAB)), nullptr},
      {"TLS 1.2 with PKCS #1", "RSA", Parts(k12, 0x0401, x25519), nullptr},
      {"TLS 1.2 with PSS", "RSA", Parts(k12, 0x0806, p256), nullptr},
      {"TLS 1.3 with PKCS #1", "RSA", Parts(k13, 0x0401, Bytes(32, 1)),
       "a signature scheme that TLS 1.3 does not allow for the key"},
      {"a raw block as TLS 1.2 parameters", "RSA", Parts(k12, 0x0401, Bytes(96, 0x42)),
       "key exchange parameters of another curve type"},
      {"TLS 1.3 with Ed25519", "ED25519", Parts(k13, 0x0807, Bytes(32, 0xAB)), nullptr},
      {"TLS 1.2 with Ed25519", "ED25519", Parts(k12, 0x0807, p256), nullptr},
      {"ECDSA for an Ed25519 key", "ED25519", Parts(k13, 0x0403, Bytes(32, 1)),
       "a signature scheme that does not fit the key"},
      {"Ed448 for an Ed25519 key", "ED25519", Parts(k13, 0x0808, Bytes(32, 1)),
       "a signature scheme that does not fit the key"},
  };
  // Every bit is set so that the debug record of each signature reaches the log.
  log_mask = -1;
  // Sign logs s->pid, so the expected record carries 4242.
  session_.pid = 4242;
  std::string key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are grouped by key kind, so a key is made and loaded only when the kind changes.
    if (key != c.key) {
      key = c.key;
      UseKey(key);
    }
    // A fresh session for each case, so the one-signature rule never refuses a case.
    NextSession();
    std::string sig = Ask(c.parts);
    if (c.refused != nullptr) {
      EXPECT_EQ("refused", sig);
      EXPECT_NE(std::string::npos,
                Log().find("refused a request of manager(127.0.0.7): " + std::string(c.refused)))
          << Log();
      continue;
    }
    const TlsScheme* scheme = tls_scheme_find(c.parts.scheme);
    ASSERT_NE(nullptr, scheme);
    // The signature must verify over the prefixed bytes and not over the sent data alone. For EC
    // keys it must also fail when read as a signature of that data taken as a digest, which
    // matters most in the 32-byte case.
    EXPECT_TRUE(Verifies(pub_, *scheme, SignedBytes(c.parts), sig));
    std::string data(reinterpret_cast<const char*>(c.parts.data), c.parts.len);
    EXPECT_FALSE(Verifies(pub_, *scheme, data, sig));
    if (scheme->key == TlsKeyKind::kEc) {
      EXPECT_FALSE(VerifiesAsDigest(pub_, data, sig));
    }
    // The debug record names the content, the session's pid, and the scheme's name.
    EXPECT_NE(
        std::string::npos,
        Log().find("[DEBUG] signed the " + std::string(tls_sign_content_name(c.parts.content)) +
                   " of session 4242 of manager(127.0.0.7) with " + scheme->name))
        << Log();
  }
}

// The old requests of a raw RSA block, or a digest to sign as it is, no
// longer fit a request; nor does a length that disagrees with the message.
TEST_F(MonitorSignTest, MalformedRequestsSignNothing) {
  UseKey("RSA");
  TlsSignParts block = Parts(k13, 0x0804, Bytes(32, 0xAB));
  block.len = 256;  // an RSA-2048 block, past the room for parts
  // The size agrees with len 256, but the length bound on parts refuses it before anything is
  // signed.
  EXPECT_EQ("refused", Ask(block, static_cast<long>(kSignRequestHead + 256)));
  // A refused request still uses up the session's one signature, so each ask below gets a new
  // session.
  NextSession();
  TlsSignParts hash = Parts(k13, 0x0804, Bytes(32, 0xAB));
  // One byte short, one byte long, and below the head: each size disagrees with head + 32.
  EXPECT_EQ("refused", Ask(hash, static_cast<long>(kSignRequestHead + 31)));
  NextSession();
  EXPECT_EQ("refused", Ask(hash, static_cast<long>(kSignRequestHead + 33)));
  NextSession();
  EXPECT_EQ("refused", Ask(hash, static_cast<long>(kSignRequestHead - 1)));
  // Four records, one per request, all for the malformed reason and none for a second signature.
  EXPECT_EQ(4u, ts::LinesWith(Log(), "a malformed signature request").size()) << Log();
}

// One signature a session, whether the first request was signed or not.
TEST_F(MonitorSignTest, ASessionGetsOneSignatureAtMost) {
  UseKey("P-256");
  TlsSignParts good = Parts(k13, 0x0403, Bytes(32, 0xAB));
  EXPECT_NE("refused", Ask(good));
  // The same session asks again and is refused, though the request itself is good.
  EXPECT_EQ("refused", Ask(good));
  NextSession();
  // A refused first request still takes the session's turn, so the good request after it is
  // refused as a second signature.
  EXPECT_EQ("refused", Ask(Parts(k13, 0x0403, Bytes(31, 1))));
  EXPECT_EQ("refused", Ask(good));
  // Two second-signature refusals: the repeat after the signed request, and the good request after
  // the refused one.
  EXPECT_EQ(2u, ts::LinesWith(Log(), "a second handshake signature").size()) << Log();
}
