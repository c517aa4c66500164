// One session with an agent over a non-blocking socket: connect, greeting,
// one command at a time, its reply, quit. The same steps serve a single
// session (wire_wait drives them) and many at once (fleet.cc polls them).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "agentctl/args.h"
#include "cipher/codec.h"
#include "cipher/key.h"
#include "common/address.h"
#include "common/fd.h"
#include "protocol/frame.h"
#include "protocol/stream.h"
#include "transport/tls_client.h"
#include "transport/transport.h"

/// Where a session stands.
enum class Phase {
  kConnecting,  ///< TCP connect under way
  kHandshake,   ///< TLS handshake under way (TLS only)
  kGreeting,    ///< waiting for "READY <key>"
  kReady,       ///< greeting or reply in: a command may be sent
  kSending,     ///< a command is being written
  kReceiving,   ///< waiting for the reply
  kDone,        ///< "quit" sent, socket closed
  kFailed,      ///< see stage and failure
};

/// Why a session failed. kScriptTimeout: the agent's time-out ended the
/// script (its end frame said so) and the agent closed with no reply.
/// kPlain: the agent greeted in plain text where TLS was due.
enum class Failure { kNone, kSystem, kTimeout, kClosed, kProtocol, kTls, kScriptTimeout, kPlain };

/// Where the lines of a script's output go as they come (the stream): each
/// line frame ('o', 'O', 'e', 'E'; the end is kept in Conn::end), and a
/// word once the frames of one read have been passed on.
struct StreamSink {
  void (*frame)(void* ctx, const StreamFrame& f) = nullptr;
  void (*batch_done)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

/// Time limits of a session, in milliseconds.
struct Timeouts {
  int connect_ms;  ///< connect and greeting
  int reply_ms;    ///< each reply
};

/// The state of one session. Large (its buffers are fixed); keep it in
/// place and reuse it with wire_start. The buffers have no initial value:
/// a fleet's connections allocated by new[] touch a page of them only when
/// they use it, so a short command costs its bytes, not the whole area.
struct Conn {
  UniqueFd fd;
  /// The connection as it is read and written: fd, with TLS over it when
  /// `tls` is set.
  Transport link;
  /// TLS context (null: plain text) and the name the agent's certificate
  /// must carry; set by wire_use_tls, kept for the connections after.
  SSL_CTX* tls = nullptr;
  const char* tls_host = "";
  /// Poll events the handshake waits for.
  short tls_wants = 0;
  /// How the handshake judges the agent's key (set by wire_use_pin), and
  /// where its pin came from: a known-agents file and line, or --pin.
  AgentKeyCheck key_check;
  const char* pin_file = nullptr;
  int pin_line = 0;
  /// The name the file lists the pin under, for --forget in a message.
  char pin_name[kHostPortSize] = "";
  Phase phase = Phase::kFailed;
  Timeouts timeouts{};
  char key[kSessionKeySize];
  KeyTables tables;
  /// Greeting or reply bytes received so far.
  char in[kReplyCipherMax + 1];
  std::size_t in_len = 0;
  std::size_t out_len = 0;
  std::size_t out_off = 0;
  /// The command being sent is "quit": no reply will follow.
  bool quitting = false;
  /// A reply is in `reply` (set when kReady follows a command).
  bool has_reply = false;
  char reply[kReplyTextSize];
  int64_t started_ms = 0;
  /// When the current phase times out.
  int64_t deadline_ms = 0;
  /// When a plausible but unknown reply is taken as whole (0: none pending).
  int64_t quiet_ms = 0;
  /// Ask the agent for the output of a maintenance command's script
  /// (set by the caller; "stream" goes before the first such command).
  bool want_stream = false;
  /// "stream" was sent in this session, and the agent said yes: frames
  /// come before each script's reply.
  bool stream_asked = false;
  bool streaming = false;
  /// The command that waits while "stream" is asked first.
  const char* deferred = nullptr;
  /// Where the command's output lines go.
  StreamSink sink;
  /// A frame came for the command under way, and its script's end.
  bool streamed = false;
  bool ended = false;
  ScriptEnd end;
  /// What was being done when it failed, and why.
  const char* stage = "";
  Failure failure = Failure::kNone;
  int err = 0;
  const char* detail = "";
  /// When it failed.
  int64_t failed_ms = 0;
  /// The TLS library's reason for a kTls failure (detail points here).
  char tls_reason[256];
  /// Cipher text of the command being sent. Last but the stream's reader:
  /// a short command touches only the first page of it.
  char out[kCipherTextSize];
  /// The stream's frames as they are read; untouched unless streaming.
  StreamReader frames;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { transport_end(&link); }
};

/// How long the agent keeps a session after its greeting (and after each
/// maintenance command).
inline constexpr int64_t kAgentSessionMs = int64_t{kSessionSeconds} * 1000;

/// Milliseconds of the monotonic clock.
int64_t now_ms();

/// Makes the next sessions of `c` speak TLS with `ctx` (null: plain text),
/// checking that the agent's certificate names `host`, which must outlive
/// the session (the host or address as the user gave it).
void wire_use_tls(Conn* c, SSL_CTX* ctx, const char* host);

/// Makes the next sessions of `c` accept only the agent key `pin` (null:
/// one a CA vouches for, or any with `trust_new`), pinned in `file` at
/// `line` under `name` (null file: by --pin), for the failure's text.
/// `pin` and `file` must outlive the session. The verdict is in
/// c->key_check after a handshake.
void wire_use_pin(Conn* c, const KeyPin* pin, const char* file, int line, const char* name,
                  bool trust_new);

/// Ends the session at once: TLS is ended (close_notify) and the socket
/// closed. The phase is left as it is.
void wire_close(Conn* c);

/// Starts a session to `dest` (IPv4 or IPv6) from `source` (null: any
/// address; else of dest's family): opens a non-blocking socket and begins
/// to connect. Returns 0, or -1 with the connection in kFailed.
int wire_start(Conn* c, const SockAddr& dest, const SockAddr* source, Timeouts t, int64_t now);

/// Enciphers `command` (a terminated plain text, which must outlive the
/// reply) and begins to send it; the session must be kReady. "quit" (by the
/// agent's rule) is sent and the socket closed, with no reply awaited. With
/// want_stream, a maintenance command is preceded once a session by
/// "stream", whose reply is judged here (an agent that does not know the
/// word is used as before): the caller sees one reply, the command's.
/// Every "OK stream on" reply turns the stream on for the session.
void wire_send(Conn* c, const char* command, int64_t now);

/// Poll events the session waits for (0 when it waits for nothing).
short wire_events(const Conn* c);

/// When the session next needs attention without an event (a deadline).
int64_t wire_wake(const Conn* c);

/// Moves the session on after poll reported `revents` (0 when only time
/// has passed).
void wire_step(Conn* c, short revents, int64_t now);

/// Blocks, polling the one socket, until the session is kReady, kDone or
/// kFailed, or until SIGINT or SIGTERM has come (interrupt_signal; the phase
/// is then the one the session was in). Returns its phase.
Phase wire_wait(Conn* c);

/// True when the agent closed the connection before sending anything: it
/// refused this manager (not allowed, or too many sessions).
bool refused_before_greeting(const Conn* c);

/// Writes what failed ("greeting: timed out after 5 s") into `out`.
void wire_error_text(const Conn* c, std::span<char> out);
