// The fixed messages between the unprivileged side (the session forker and
// its sessions) and the privileged listener. Every message is one datagram
// of a SOCK_SEQPACKET pair: a header, then the fields of its type; texts
// travel with their length and only as far as they are used. The side that
// acts checks every field before it believes any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cipher/codec.h"
#include "common/address.h"
#include "protocol/stream.h"
#include "transport/tls_sign.h"

enum MsgType : uint32_t {
  // listener -> session forker: a connection to serve (the connection and
  // the session's channel travel as descriptors).
  kMsgHandoff = 1,
  // session forker -> listener: sandboxed and serving; or why it cannot.
  kMsgForkerReady,
  kMsgForkerError,
  // session -> listener: the requests.
  kMsgRegister,
  kMsgPasswd,
  kMsgDeactivate,
  kMsgScript,
  kMsgSign,
  // session or forker -> listener: the system-call filter is ending it.
  kMsgFilterKill,
  // listener (or its worker) -> session: the answers.
  kMsgStatus,
  kMsgSignature,
  // session -> listener: a script whose output the worker relays to the
  // session as it comes (a TextRequest as kMsgScript).
  kMsgScriptStream,
  // worker -> session, before the kMsgStatus of a kMsgScriptStream: each
  // piece of the script's output, then its end.
  kMsgScriptOutput,
  kMsgScriptEnd,
  // session or forker -> listener: one of its records (log/forward.h), to
  // be written with the pid the listener knows for the sender.
  kMsgLog,
  // listener -> session: the agent stops; the session ends once the
  // request it waits on (if any) has been answered.
  kMsgStop,
  // session forker -> listener: the process it forked for a hand-over.
  kMsgSessionStarted,
  // listener -> forker source: a new forker, please; the answer carries
  // the listener's end of its channel.
  kMsgForkerWanted,
  kMsgForkerMade,
};

struct MsgHeader {
  uint32_t type;
};

/// What the listener knows of the connection it hands over; the session
/// takes its name from here, and nothing from the peer.
struct HandoffMsg {
  MsgHeader h;
  int32_t registered;  // 1 when the manager has a record
  // The listener's slot for the session and its serial: echoed in the
  // forker's kMsgSessionStarted, so that a late report finds no other
  // session in a reused slot.
  int32_t slot;
  uint32_t serial;
  char manager[kManagerNameSize];
};

/// The forker's report of a hand-over it served: the session's pid, or 0
/// when its fork failed.
struct SessionStartedMsg {
  MsgHeader h;
  int32_t slot;
  uint32_t serial;
  int32_t pid;
};

/// A forker made by the forker source: its pid (its channel travels as a
/// descriptor); 0 when none could be made.
struct ForkerMadeMsg {
  MsgHeader h;
  int32_t pid;
};

/// Why the session forker could not start, and the exit status for it.
struct ForkerError {
  MsgHeader h;
  int32_t status;
  char text[512];
};

/// A request that carries a text: the password of kMsgRegister, kMsgPasswd
/// and kMsgDeactivate, the argument of kMsgScript (its command is the index
/// of the maintenance command in the command table).
struct TextRequest {
  MsgHeader h;
  uint32_t command;
  uint32_t text_len;  // bytes of text, without a terminator
  char text[kPlainTextSize];
};
/// Bytes of a TextRequest before its text.
inline constexpr std::size_t kTextRequestHead = offsetof(TextRequest, text);

/// Largest signature: an RSA key of 8192 bits.
inline constexpr std::size_t kSignMax = 1024;

/// A handshake's signature, asked for in the parts of what a TLS server
/// signs (transport/tls_sign.h): the listener builds the signed bytes from
/// them itself. `parts.len` bytes of `parts.data` travel.
struct SignRequest {
  MsgHeader h;
  TlsSignParts parts;
};
inline constexpr std::size_t kSignRequestHead =
    offsetof(SignRequest, parts) + offsetof(TlsSignParts, data);

struct SignatureReply {
  MsgHeader h;
  int32_t ok;  // 1: `sig` holds `len` bytes
  uint32_t len;
  unsigned char sig[kSignMax];
};
inline constexpr std::size_t kSignatureReplyHead = offsetof(SignatureReply, sig);

/// The last word of a process that made a system call the filter forbids.
struct FilterKillMsg {
  MsgHeader h;
  int32_t pid;
  int32_t syscall;
};

/// How a request ended.
enum RequestStatus : int32_t {
  kStatusDone = 0,                // done; for a script, `value` is its exit status 0
  kStatusFailed = 1,              // tried and failed; for a script, `value` is its result
  kStatusAlreadyRegistered = 2,   // a record of the manager exists: nothing written
  kStatusRegistrationClosed = 3,  // only the host enrolls managers (-r)
  kStatusRefused = 4,             // not allowed or malformed: nothing done
  kStatusTimedOut = 5,            // the script outran its time-out
};

struct StatusMsg {
  MsgHeader h;
  int32_t status;
  int32_t value;
};

/// Which of the script's outputs a piece comes from.
enum ScriptStream : uint8_t { kScriptStdout = 1, kScriptStderr = 2 };

/// One piece of a line the script wrote: the whole line, or a cut of one
/// longer than kStreamPieceMax (`more` then says that the line goes on in
/// the next piece of the same output). The line feed is not sent. Its
/// `len` bytes follow it.
struct ScriptPiece {
  uint8_t stream;  // ScriptStream
  uint8_t more;    // 1: the line goes on
  uint16_t len;
};
static_assert(kStreamPieceMax <= UINT16_MAX);

/// Room for the pieces of one message: the lines of one read of a script's
/// output (32 KiB) mostly travel together.
inline constexpr std::size_t kScriptOutputRoom = 8 * (sizeof(ScriptPiece) + kStreamPieceMax);

/// Pieces of the script's output in the order they were read, each a
/// ScriptPiece and its bytes, `len` bytes in all.
struct ScriptOutputMsg {
  MsgHeader h;
  uint32_t len;
  char pieces[kScriptOutputRoom];
};
/// Bytes of a ScriptOutputMsg before its pieces.
inline constexpr std::size_t kScriptOutputHead = offsetof(ScriptOutputMsg, pieces);

/// Reads the piece of `m` at `*at` (0 for the first), and moves `*at` past
/// it. Returns 1 with its head and its bytes, 0 after the last, -1 for a
/// piece that does not fit the message or its kind.
inline int next_script_piece(const ScriptOutputMsg& m, std::size_t* at, ScriptPiece* piece,
                             std::string_view* text) {
  std::size_t len = m.len < sizeof m.pieces ? m.len : sizeof m.pieces;
  if (*at >= len) return 0;
  if (len - *at < sizeof *piece) return -1;
  memcpy(piece, m.pieces + *at, sizeof *piece);
  *at += sizeof *piece;
  if (piece->len > kStreamPieceMax || piece->len > len - *at ||
      (piece->stream != kScriptStdout && piece->stream != kScriptStderr))
    return -1;
  *text = std::string_view(m.pieces + *at, piece->len);
  *at += piece->len;
  return 1;
}

/// How the script ended (protocol/stream.h).
struct ScriptEndMsg {
  MsgHeader h;
  int32_t how;  // ScriptEndHow
  int32_t value;
  int64_t ms;
};

/// A receive area for any message.
union AnyMessage {
  MsgHeader h;
  HandoffMsg handoff;
  TextRequest text;
  SignRequest sign;
  SignatureReply signature;
  FilterKillMsg kill;
  StatusMsg status;
  ForkerError forker_error;
  ScriptEndMsg end;
  SessionStartedMsg started;
  ForkerMadeMsg made;
};

/// A receive area for what a session reads while a worker relays its
/// script's output: the pieces, the end, the status. Apart from AnyMessage,
/// so that the listener's and every session's other receives stay small.
union ScriptMessage {
  MsgHeader h;
  StatusMsg status;
  ScriptOutputMsg output;
  ScriptEndMsg end;
};
