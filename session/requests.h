// The session's side of its requests to the privileged listener: each is
// one message out and one answer back, on the session's channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/messages.h"

/// Sends the request `type` (kMsgRegister, kMsgPasswd, kMsgDeactivate,
/// kMsgScript or kMsgScriptStream, with `command` the command table's index
/// of the script) carrying `text`, without waiting for its answer. Returns
/// 0, or -1 when the channel failed or the text does not fit a request.
int SendRequest(int channel, MsgType type, uint32_t command, const char* text);

/// Sends the request `type` (as SendRequest) and waits for its answer. Returns its RequestStatus
/// with the script's result in `*value`, or -1 when the channel failed
/// (the privileged side is gone, or the text does not fit a request).
int Ask(int channel, MsgType type, uint32_t command, const char* text, int* value);

/// Asks for a handshake's signature of `parts` (see SignRequest). Returns
/// the signature's length in `out` (`size` bytes), or -1 when the channel
/// failed or the listener refused.
int AskSignature(int channel, const TlsSignParts& parts, unsigned char* out, std::size_t size);

/// Makes SignOverChannel ask on `channel` (the session's own).
void UseChannelForSignatures(int channel);

/// A TlsSigner for the agent's context in a session process: asks the
/// privileged side on the channel of UseChannelForSignatures.
int SignOverChannel(const TlsSignParts& parts, unsigned char* out, std::size_t size);

/// Notes a message met while an answer was awaited: kMsgStop says that the
/// agent stops. Returns true when it was one.
bool NoteStop(const MsgHeader& h);

/// True once the listener has said that the agent stops: the session
/// answers its outstanding request, then nothing more.
bool AgentStopping();
