// The manager session run in each session process: the handshake (TLS),
// the greeting with the session key and the receive loop. The session
// runs without privilege: what needs root it asks of the listener over its
// channel (session/requests.h).
#pragma once

#include <cstddef>

#include "channel/messages.h"
#include "cipher/key.h"
#include "protocol/limits.h"
#include "transport/transport.h"

/// One session's state, passed down from the start to every step.
struct Session {
  /// The connection (the accepted socket).
  int Acc = -1;
  /// The connection as read and written: Acc, with TLS over it once the
  /// handshake is done.
  Transport link;
  /// The channel to the privileged side; its end means the agent stops.
  int channel = -1;
  /// The manager's name: the peer's address as the listener accepted it.
  char manager[kManagerNameSize] = "";
  /// 1 when the manager had a record when the session began; it stays so
  /// for the whole session.
  int manager_active = 0;
  /// The session key, sent in the greeting.
  char key[kSessionKeySize] = "";
  /// The key's symbol tables, derived anew for each command.
  KeyTables tables;
  /// The manager asked for its scripts' output ("stream").
  bool stream = false;
};

/// Serves the session `s` from its handshake to its end. Returns 0 when the
/// session ends by itself; a time limit ends the process.
int Agent(Session* s);

/// Enciphers `text` with s->tables and sends it with no line end. Returns
/// the count sent, or -1.
int SendPacket(Session* s, const char* text);
