// A fleet spread over worker processes, one event loop each, so that the
// TLS handshakes of a fleet use every core. The parent owns the terminal:
// it copies each worker's output to its own a whole line at a time, so
// that no two hosts' lines ever mix, counts every host once from the
// workers' notes, draws the progress line, passes a signal on, and
// records the keys learned on --trust-new, as the one writer of the
// known-agents file.
//
//   agentctl (parent: stdout, stderr, progress, summary, known_agents)
//    ├── worker 0 (hosts as it claims them; its stdout is a pipe)
//    └── worker 1 ...
//
// Processes rather than threads: the TLS library takes locks on every
// handshake (its algorithm and decoder look-ups), which threads of one
// process would contend for; processes share nothing but a counter, keep
// the loop single-threaded as it was, and copy a few bytes of output a host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentctl/output.h"
#include "common/address.h"
#include "common/fd.h"
#include "transport/keys.h"

/// What a worker tells the parent of one host beside its output lines:
/// that it is done (with its status), or that its key was taken on
/// --trust-new. Small enough to be written whole (PIPE_BUF).
struct WorkerNote {
  enum Kind : uint8_t { kResult = 1, kLearned = 2 };
  uint32_t host = 0;  ///< index into the host list
  Kind kind = kResult;
  Status status = Status::kOk;
  KeyPin pin{};         ///< kLearned: the agent's key
  IpAddress address{};  ///< kLearned: the address the agent was reached at
};

/// A worker's ends of its pipes: its notes to write, and its parent's
/// word to read (a byte for each SIGINT or SIGTERM the parent received;
/// the end of the pipe when the parent has gone). Its output lines go to
/// its standard output.
struct WorkerEnds {
  int index = 0;
  int notes = -1;
  int stop = -1;
};

/// One worker as the parent sees it.
struct Worker {
  pid_t pid = -1;
  UniqueFd out, notes, stop;
  /// The start of a line not yet whole.
  std::string held;
  /// Part of a very long line has been written: the rest comes from this
  /// worker before any other's.
  bool mid_line = false;
  /// The start of a note not yet whole.
  std::string note_rest;
};

/// Most bytes of one line the parent holds before it writes it in parts
/// (its worker's lines then go on before any other's).
inline constexpr std::size_t kRelayChunk = 65536;

/// The workers of a fleet, from their start to their end.
struct WorkerSet {
  std::vector<Worker> workers;
  /// Signals passed on to the workers so far.
  int signals_sent = 0;
};

/// What the parent does with each note.
using NoteTaker = std::function<void(const WorkerNote&)>;

/// Forks `count` workers, each running `body` with its ends and its
/// standard output on a pipe to the parent, then ending with body's
/// result as its exit status. SIGINT and SIGTERM are ignored in the
/// workers: the parent passes them on. Returns 0, or -1 with errno set
/// (the workers already started run on; relay_workers still serves them).
int start_workers(int count, WorkerSet* set, const std::function<int(const WorkerEnds&)>& body);

/// The parent's loop: copies the workers' lines to standard output (at
/// once for a terminal, else a write a round when `batch`), hands every
/// note to `take`, redraws `progress`, and passes each SIGINT or SIGTERM
/// on (a second one ends the workers' grace), until every worker has
/// ended; then reaps them. Signals are blocked but inside the wait.
/// Returns 0, or -1 after a message when a worker failed.
int relay_workers(WorkerSet* set, Progress* progress, bool batch, const NoteTaker& take);

/// A worker's writer of notes, batched like its output lines.
struct NoteWriter {
  int fd = -1;
  std::string pending;
};

/// Queues a note.
void note_add(NoteWriter* w, const WorkerNote& note);

/// Writes the queued notes. Returns 0, or -1 when the parent has gone.
int note_flush(NoteWriter* w);

/// A counter in memory shared with the workers forked afterwards: the
/// next host of the list to begin, claimed by whichever worker has room,
/// so that hosts begin in the order of the list.
std::atomic<int>* shared_counter();

/// The number of cores this process may run on (at least 1).
int usable_cores();
