// The privileged side of a session: what the listener knows of it, and the
// requests it carries out for it. A session runs without privilege and
// asks here for what needs root: registering, changing or removing its
// password, running a maintenance script, signing its TLS handshake. Each
// request is checked field by field against what the listener itself knows
// (the manager's name from accept, whether it was registered when the
// session began); the session's word counts for nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "channel/messages.h"

/// One session as the privileged side sees it.
struct MonitorSession {
  /// The listener's end of the session's channel; -1 when the slot is free.
  int channel = -1;
  /// The peer's address as accept gave it, and its name: the only identity
  /// a request is judged by.
  IpAddress peer;
  char manager[kManagerNameSize] = "";
  /// Whether the manager had a record when the session began.
  bool registered = false;
  /// Requests served, against the session's budget of receives.
  int requests = 0;
  /// A handshake's signature was asked for (one per session, given or not).
  bool signed_handshake = false;
  /// The session process, as the forker reported it (0 until it has).
  pid_t pid = 0;
  /// The worker doing the session's request (0: none), and the channel on
  /// which it reports the request's end.
  pid_t worker = 0;
  int worker_result = -1;
  /// The session's end of its channel has closed.
  bool gone = false;
};

/// What the caller does after monitor_message.
enum MonitorNext {
  kMonitorRead,    ///< go on reading the session's channel
  kMonitorWorker,  ///< a worker was started: watch s->worker_result too
  kMonitorEnd,     ///< end the session: close its channel
};

/// Handles one message `m` of `len` bytes from the session of `s`: answers
/// at once what needs no worker (a signature, a refusal, a closed
/// registration), starts a worker for a registry update or a script (whose
/// output, for kMsgScriptStream, the worker relays to the session).
/// Refusals are logged and answered kStatusRefused; nothing is done for
/// them. Returns a MonitorNext.
int monitor_message(MonitorSession* s, const AnyMessage& m, std::size_t len);

/// The worker of `s` has reported its request's end (`result`, or null when
/// it ended without a word; the worker itself answers the session): the
/// session may ask again, or it ends when the worker died or the session
/// is gone. Closes s->worker_result. Returns a MonitorNext (never
/// kMonitorWorker).
int monitor_worker_done(MonitorSession* s, const StatusMsg* result);

/// Fills `reply` with the signature asked by `r` (`len` bytes as received),
/// made with the key this process loaded (transport/tls_server.h, tls_key_sign).
/// Returns the reply's length to send; or -1, `reply` then holding `ok` 0
/// and nothing signed, with the reason in `*why` when `why` is not null
/// (a malformed request, parts that break the signing rules, a failure).
int monitor_signature(const SignRequest& r, std::size_t len, SignatureReply* reply,
                      const char** why = nullptr);
