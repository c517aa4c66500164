// How agentctl knows the agents it speaks TLS with, and how they know it:
// a pin for one run (--pin), the known-agents file, trust on first use
// (--trust-new) beside the CAs; and the manager's own key, which it
// presents whenever it finds one.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "agentctl/args.h"
#include "agentctl/known.h"
#include "common/address.h"
#include "transport/keys.h"

/// The manager's key as agentctl --make-key makes it.
inline constexpr HostKeyFiles kManagerKeyFiles = {"manager.key", "manager.crt", false};

/// What a run knows of agents' keys and of its own.
struct Trust {
  /// The known-agents file ("" when there is no home folder to keep it).
  std::string known_path;
  KnownAgents known;
  /// Agents accepted on trust_new in this run, to be recorded.
  std::vector<KnownAgent> learned;
  /// The manager's certificate and key to present ("" for none).
  std::string cert_file, key_file;
};

/// An agent's pin and where it came from.
struct PinSource {
  const KeyPin* pin = nullptr;  ///< null: no pin
  const char* file = nullptr;   ///< the known-agents file, or null for --pin
  int line = 0;
  /// The name the file lists the pin under, as --forget takes it
  /// ("agent1:505", "[::1]:505"); "" for --pin.
  char name[kHostPortSize] = "";
};

/// The pin for the agent at `host`:`port`, reached at `address`: --pin
/// first, then the file's line of the host, else the line of the address
/// (a pin of either covers the other, as first contact records both).
/// Returns 0, or -1 with both lines in `err` when the host and its address
/// are listed with two keys: one of them is out of date.
int trust_pin(const Options& opt, const Trust& trust, const char* host, int port,
              const IpAddress& address, PinSource* out, std::span<char> err);

/// True when the run speaks TLS to an agent with `pin`: always, but with
/// --plain to an agent no pin names.
inline bool trust_tls(const Options& opt, const PinSource& pin) {
  return !opt.plain || pin.pin != nullptr;
}

/// True when some agent of the run may speak TLS.
bool trust_tls_any(const Options& opt, const Trust& trust);

/// Fills `trust` for `opt`: reads the known-agents file (--known, or
/// ~/.config/agentctl/known_agents) and finds the manager's key (--cert
/// and --key, or manager.crt and manager.key of --key-dir, or of
/// ~/.config/agentctl when there). On --trust-new, the first contact with
/// an agent, a manager without a key gets one there first (as --make-key
/// makes it), said once on standard error with its fingerprint, so that
/// the agent sees this manager's key from the first handshake on. Returns
/// 0, or -1 with `err`.
int trust_load(const Options& opt, Trust* trust, std::span<char> err);

/// Notes an agent reached as `host`:`port` at `address` and accepted on
/// trust_new, for trust_save.
void trust_learn(Trust* trust, const char* host, int port, const IpAddress& address,
                 const KeyPin& pin);

/// Records the agents learned in the known-agents file, and says so on
/// standard error. Returns 0, or -1 after a message.
int trust_save(Trust* trust);

/// agentctl --make-key: makes the manager's key in --key-dir or
/// ~/.config/agentctl unless one is there, and prints its fingerprint.
/// Returns the exit status.
int make_manager_key(const Options& opt);

/// agentctl --forget HOST[:PORT]: removes every line of the known agents
/// that names the host, and says how many. Returns the exit status: 0,
/// also when no line named it, or 2.
int forget_agent(const Options& opt);
