// A fake agent for tests and benchmarks: one event loop that serves any
// number of connections on one listening socket, and plays either a plain
// agent of a registered manager from before the script output stream (it
// greets, deciphers each command with the real cipher, answers "ping" with
// "OK agent alive" and the maintenance commands with their success, and
// any other word, "stream" too, with "ERR invalid command") or a broken one (bytes of a test's
// choosing, cut where it likes, a refusal, silence). Tests run it in a thread of their own, the
// fleet benchmark as a process (bench/fake_agent.cc).
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace testing_support {

/// The fake's key: its greeting is "READY 31415926\n", under which "OK
/// agent alive" is "tEW167mH3kPL167k6VgP3".
inline constexpr char kFakeKey[] = "31415926";

/// How the fake meets every connection.
struct FakeBehaviour {
  /// false: never accept (the kernel still completes a manager's connect).
  bool accept = true;
  /// Close right after accepting, before the greeting; with `reset`, by a
  /// reset rather than a close.
  bool refuse = false;
  bool reset = false;
  /// The first bytes sent; a greeting that is no agent's leaves the fake
  /// unable to read commands, so it answers none.
  std::string greeting = std::string("READY ") + kFakeKey + "\n";
  /// Answers no command (the connection stays open until the manager
  /// closes, or until `close_after`).
  bool silent = false;
  /// Sent in place of the answer to the first command, `gap_ms` apart;
  /// empty: the plain agent's answers.
  std::vector<std::string> pieces = {};
  int gap_ms = 300;
  /// Time between a command and its answer (or the first piece).
  int delay_ms = 0;
  /// Close right after the answer (after the last piece; for a silent fake,
  /// after the command).
  bool close_after = false;
  /// Keep the name of every peer accepted (peers()).
  bool record_peers = false;
  /// The fake serves at most this long, whatever the manager does.
  int lifetime_s = 30;
  /// With both set: TLS 1.3 with this certificate and key (PEM files),
  /// handshakes stepped in the loop like the rest; no session tickets, so
  /// that a handshake costs what a fresh manager's does.
  std::string tls_cert = {};
  std::string tls_key = {};
  /// SO_REUSEPORT on the listening socket: several fake processes on one
  /// port, the kernel spreading the connections.
  bool reuse_port = false;
};

/// A fake agent listening on one address: bound and listening from its
/// construction, serving once Start or Run is called.
class FakeAgent {
 public:
  /// Listens on `address` (IPv4 or IPv6) at `port` (0: a free port the
  /// kernel picks). port() is 0 when that failed.
  explicit FakeAgent(FakeBehaviour behaviour, const char* address = "127.0.0.1", int port = 0);
  /// Stops the thread of Start, if any, and closes every connection.
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  /// Serves in a thread of its own until the destructor or its lifetime.
  void Start();
  /// Serves in the calling thread until `*stop` is set, or the lifetime
  /// passes. Returns 0, or -1 when the loop could not be set up.
  int Run(const volatile sig_atomic_t* stop);

  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  /// The listening socket, to see what waits in its queue.
  int listen_fd() const { return listen_.get(); }
  /// Connections accepted so far.
  int accepted() const { return accepted_; }
  /// Replies (or first pieces) sent so far.
  long replies() const { return replies_; }
  /// TLS handshakes completed so far.
  long handshakes() const { return handshakes_; }
  /// With record_peers: the peers accepted so far, by name, in the order
  /// they came.
  std::vector<std::string> peers();

 private:
  friend class FakeLoop;

  FakeBehaviour behaviour_;
  UniqueFd listen_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<long> replies_{0};
  std::atomic<long> handshakes_{0};
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::atomic<bool> stop_{false};
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace testing_support
