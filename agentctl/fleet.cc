#include "agentctl/fleet.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "agentctl/command.h"
#include "agentctl/hosts.h"
#include "agentctl/interrupt.h"
#include "agentctl/output.h"
#include "agentctl/resolve.h"
#include "agentctl/target.h"
#include "agentctl/trust.h"
#include "agentctl/wire.h"
#include "agentctl/workers.h"
#include "common/fd.h"

namespace {

/// Descriptors kept free for standard streams, the host list, epoll, the
/// lookup notifier and the sockets of the resolver's threads (glibc runs
/// a few tens of them at most).
constexpr int kSpareFds = 64;
/// Time running sessions get to finish after SIGINT or SIGTERM (a second
/// signal ends it).
constexpr int64_t kGraceMs = 2000;
/// Deadlines are checked at least this often: a scan of every slot costs
/// the concurrency, not the fleet.
constexpr int64_t kScanMs = 100;
/// Events taken from one epoll_wait.
constexpr int kEventBatch = 256;
/// epoll data of the lookup notifier and of the parent's word (slots use
/// their index).
constexpr uint64_t kNotifierTag = UINT64_MAX;
constexpr uint64_t kStopTag = UINT64_MAX - 1;

/// What a slot is doing.
enum class SlotState {
  kFree,
  kResolving,  ///< a host name is being looked up
  kSession,    ///< the connection in `conns[slot]` runs
};

struct Fleet;

/// What a slot's script output becomes: lines printed with the host in
/// front, or a report for its JSON object.
struct SlotOutput {
  Fleet* fleet = nullptr;
  char prefix[kHostPortSize + 1] = "";
  LinePrinter lines;
  ScriptReport report;
};

struct Slot {
  SlotState state = SlotState::kFree;
  int host = -1;  // index into the host list
  bool reported = false;
  int64_t started_ms = 0;
  // The address the host was reached at.
  IpAddress address{};
  // The descriptor and events epoll watches for this slot (-1: none).
  int watched_fd = -1;
  uint32_t watched_events = 0;
  // Counts the slot's connections, so that an event read for an earlier
  // one is not taken for the current one.
  uint32_t generation = 0;
  std::unique_ptr<Lookup> lookup;
  /// Made when the slot first serves a host.
  std::unique_ptr<SlotOutput> output;
};

/// What every worker of a run shares, read-only once the workers start.
struct Plan {
  const Options* opt = nullptr;
  const char* command = nullptr;
  char shown[kShownCommandSize];
  HostList hosts;
  const SockAddr* source = nullptr;
  SockAddr source_addr{};
  Trust trust;
  TlsContext tls;
  /// Output goes to a file or pipe: a write a round, not a line.
  bool batch_output = false;
  /// The next host of the list to begin, shared by the workers.
  std::atomic<int>* claimed = nullptr;
};

/// One worker's state: its sessions under one epoll loop.
struct Fleet {
  const Plan* plan;
  const Options* opt;
  const HostList* hosts;
  /// Results and learned keys for the parent, sent with the output.
  NoteWriter notes;
  /// The parent's word: a byte for each signal it received.
  int stop_fd = -1;
  int stops = 0;
  UniqueFd epoll;
  UniqueFd notifier;
  // new[] leaves each connection's buffers untouched until used.
  std::unique_ptr<Conn[]> conns;
  std::vector<Slot> slots;
  std::vector<int> free_slots;
  std::vector<int> resolving;  // slots in kResolving, in no order
  // Lookups given up while a resolver thread still held them.
  std::vector<std::unique_ptr<Lookup>> abandoned;
  bool batch_output = false;
  /// Every host of the list has been claimed.
  bool all_claimed = false;
};

// Prints one host's result line or JSON object.
void print_result(const Plan& plan, int host, Status s, const char* reply, const char* error,
                  int64_t elapsed_ms, const ScriptReport* script) {
  Result r{plan.hosts.name(static_cast<std::size_t>(host)),
           plan.hosts.port(static_cast<std::size_t>(host)),
           s,
           reply,
           error,
           elapsed_ms,
           plan.opt->json ? plan.shown : nullptr,
           script};
  if (plan.opt->json) {
    (void)write_json(r, stdout);
  } else {
    char line[kResultLineSize];
    int n = format_text(r, line);
    if (n > 0) fwrite(line, 1, static_cast<std::size_t>(n), stdout);
  }
}

// Sends what the worker has for the parent: its lines, then its notes.
void flush_out(Fleet* f) {
  fflush(stdout);
  (void)note_flush(&f->notes);
}

void report(Fleet* f, int host, Status s, const char* reply, const char* error, int64_t elapsed_ms,
            const ScriptReport* script = nullptr) {
  print_result(*f->plan, host, s, reply, error, elapsed_ms, script);
  WorkerNote note;
  note.host = static_cast<uint32_t>(host);
  note.status = s;
  note_add(&f->notes, note);
  // A terminal gets each line at once; a file or pipe one write a round.
  if (!f->batch_output) flush_out(f);
}

void take_frame(void* ctx, const StreamFrame& frame) {
  auto* o = static_cast<SlotOutput*>(ctx);
  if (o->fleet->opt->json) return report_take(&o->report, frame);
  (void)print_frame(&o->lines, frame);
}

void frames_taken(void* ctx) {
  auto* o = static_cast<SlotOutput*>(ctx);
  if (!o->fleet->batch_output && !o->fleet->opt->json) fflush(stdout);
}

// The slot's script report for its JSON object: null without a stream.
const ScriptReport* script_of(Fleet* f, int i) {
  SlotOutput* o = f->slots[static_cast<std::size_t>(i)].output.get();
  const Conn& c = f->conns[static_cast<std::size_t>(i)];
  if (o == nullptr || !c.streamed) return nullptr;
  o->report.ended = c.ended;
  o->report.end = c.end;
  return &o->report;
}

// Ends a line the script left open before the slot's result line.
void close_lines(Fleet* f, int i) {
  SlotOutput* o = f->slots[static_cast<std::size_t>(i)].output.get();
  if (o != nullptr && !f->opt->json) print_close(&o->lines);
}

// Keeps epoll's view of slot `i` in step with its connection.
void watch(Fleet* f, int i) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  const Conn& c = f->conns[static_cast<std::size_t>(i)];
  int fd = s.state == SlotState::kSession ? c.fd.get() : -1;
  uint32_t events = fd >= 0 ? static_cast<uint32_t>(wire_events(&c)) : 0;
  if (events == 0) fd = -1;
  if (fd == s.watched_fd && events == s.watched_events) return;
  // A closed descriptor has left the epoll set by itself.
  if (s.watched_fd >= 0 && s.watched_fd == c.fd.get() && fd < 0)
    epoll_ctl(f->epoll.get(), EPOLL_CTL_DEL, s.watched_fd, nullptr);
  if (fd >= 0) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(s.generation) << 32 | static_cast<uint32_t>(i);
    int op = fd == s.watched_fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(f->epoll.get(), op, fd, &ev) != 0 && op == EPOLL_CTL_ADD)
      epoll_ctl(f->epoll.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  s.watched_fd = fd;
  s.watched_events = events;
}

void release(Fleet* f, int i) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  s.state = SlotState::kFree;
  watch(f, i);
  s.host = -1;
  f->free_slots.push_back(i);
}

// Moves a session on after a step: sends the command after the greeting,
// reports the reply and says goodbye. Frees the slot once it is over.
void advance(Fleet* f, int i) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  Conn* c = &f->conns[static_cast<std::size_t>(i)];
  for (;;) {
    int64_t now = now_ms();
    switch (c->phase) {
      case Phase::kReady:
        if (!c->has_reply) {
          // Greeted: a key taken on --trust-new is recorded at the end,
          // under the host's name and the address it was reached at.
          if (c->key_check.verdict == AgentKey::kNew) {
            WorkerNote note;
            note.host = static_cast<uint32_t>(s.host);
            note.kind = WorkerNote::kLearned;
            note.pin = c->key_check.seen;
            note.address = s.address;
            note_add(&f->notes, note);
          }
          wire_send(c, f->plan->command, now);
          continue;
        }
        close_lines(f, i);
        report(f, s.host, reply_is_ok(c->reply) ? Status::kOk : Status::kErr, c->reply, nullptr,
               now - s.started_ms, script_of(f, i));
        s.reported = true;
        wire_send(c, "quit", now);
        continue;
      case Phase::kDone:
        // "quit" as the command itself: nothing to wait for.
        if (!s.reported) report(f, s.host, Status::kOk, nullptr, nullptr, now - s.started_ms);
        return release(f, i);
      case Phase::kFailed:
        if (!s.reported) {
          char err[512];
          wire_error_text(c, err);
          close_lines(f, i);
          report(f, s.host, Status::kFailed, nullptr, err, now - s.started_ms, script_of(f, i));
        }
        return release(f, i);
      default:
        return watch(f, i);
    }
  }
}

void fail_slot(Fleet* f, int i, const char* err) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  report(f, s.host, Status::kFailed, nullptr, err, now_ms() - s.started_ms);
  release(f, i);
}

// Connects slot `i` to `dest`; the connect time-out counts from the start
// of the slot, so that it covers the name's lookup.
void connect_slot(Fleet* f, int i, const SockAddr& dest) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  Conn* c = &f->conns[static_cast<std::size_t>(i)];
  const char* name = f->hosts->name(static_cast<std::size_t>(s.host));
  int port = f->hosts->port(static_cast<std::size_t>(s.host));
  // The known agents, under the host's name or else its address: a pin
  // means TLS even with --plain.
  if (address_from_sockaddr(&dest.sa, sockaddr_size(dest), &s.address) != 0) s.address = {};
  PinSource pin;
  char err[1024];
  if (trust_pin(*f->opt, f->plan->trust, name, port, s.address, &pin, err) != 0)
    return fail_slot(f, i, err);
  bool tls = trust_tls(*f->opt, pin);
  s.state = SlotState::kSession;
  ++s.generation;
  Timeouts t{f->opt->connect_timeout_ms, f->opt->reply_timeout_ms};
  if (!s.output) s.output = std::make_unique<SlotOutput>();
  SlotOutput* o = s.output.get();
  o->fleet = f;
  o->report = ScriptReport{};
  o->report.limit = f->opt->output_limit;
  if (format_host_port(name, port, std::span<char>(o->prefix, sizeof o->prefix - 1)) < 0)
    o->prefix[0] = '\0';
  std::strcat(o->prefix, " ");
  o->lines = LinePrinter{};
  o->lines.prefix = o->prefix;
  c->sink = StreamSink{take_frame, frames_taken, o};
  c->want_stream = !f->opt->quiet;
  wire_use_tls(c, tls ? f->plan->tls.ctx : nullptr, name);
  wire_use_pin(c, pin.pin, pin.file, pin.line, pin.name, f->opt->trust_new);
  wire_start(c, dest, f->plan->source, t, s.started_ms);
  c->started_ms = s.started_ms;
  advance(f, i);
}

// Begins host `host` in a free slot.
void start(Fleet* f, int host) {
  int i = f->free_slots.back();
  f->free_slots.pop_back();
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  s.host = host;
  s.reported = false;
  s.started_ms = now_ms();
  const char* name = f->hosts->name(static_cast<std::size_t>(host));
  int port = f->hosts->port(static_cast<std::size_t>(host));
  const SockAddr* source = f->plan->source;
  SockAddr dest;
  char err[256];
  int literal = literal_address(name, port, source_family(source), &dest, err);
  if (literal > 0) return connect_slot(f, i, dest);
  if (literal < 0) return fail_slot(f, i, err);
  if (!s.lookup) s.lookup = std::make_unique<Lookup>();
  if (lookup_start(s.lookup.get(), name, source_family(source), f->notifier.get(), err) != 0)
    return fail_slot(f, i, err);
  s.state = SlotState::kResolving;
  f->resolving.push_back(i);
}

// Gives up the lookup of slot `i` (its time is up, or the run is over).
void drop_lookup(Fleet* f, int i) {
  Slot& s = f->slots[static_cast<std::size_t>(i)];
  if (lookup_cancel(s.lookup.get()) != 0) f->abandoned.push_back(std::move(s.lookup));
}

// Takes the lookups that ended, and those whose time is up.
void check_lookups(Fleet* f, int64_t now) {
  for (std::size_t k = 0; k < f->resolving.size();) {
    int i = f->resolving[k];
    Slot& s = f->slots[static_cast<std::size_t>(i)];
    char err[256];
    SockAddr dest;
    int rc =
        lookup_result(s.lookup.get(), f->hosts->port(static_cast<std::size_t>(s.host)), &dest, err);
    bool late = rc == 0 && now - s.started_ms >= f->opt->connect_timeout_ms;
    if (rc == 0 && !late) {
      ++k;
      continue;
    }
    f->resolving[k] = f->resolving.back();
    f->resolving.pop_back();
    if (rc > 0) {
      connect_slot(f, i, dest);
    } else if (late) {
      drop_lookup(f, i);
      snprintf(err, sizeof err, "resolve: timed out after %g s",
               static_cast<double>(f->opt->connect_timeout_ms) / 1000.0);
      fail_slot(f, i, err);
    } else {
      fail_slot(f, i, err);
    }
  }
  for (std::size_t k = 0; k < f->abandoned.size();) {
    if (lookup_cancel(f->abandoned[k].get()) == 0) {
      f->abandoned[k] = std::move(f->abandoned.back());
      f->abandoned.pop_back();
    } else {
      ++k;
    }
  }
}

// Steps every session whose deadline has come. Returns the earliest
// deadline left.
int64_t check_deadlines(Fleet* f, int64_t now) {
  int64_t wake = INT64_MAX;
  for (std::size_t i = 0; i < f->slots.size(); ++i) {
    if (f->slots[i].state != SlotState::kSession) continue;
    Conn* c = &f->conns[i];
    if (now >= wire_wake(c)) {
      wire_step(c, 0, now);
      advance(f, static_cast<int>(i));
      if (f->slots[i].state != SlotState::kSession) continue;
    }
    int64_t w = wire_wake(c);
    if (w < wake) wake = w;
  }
  if (!f->resolving.empty() && now + f->opt->connect_timeout_ms < wake)
    wake = now + f->opt->connect_timeout_ms;
  return wake;
}

// Ends every slot still busy as interrupted.
void interrupt_all(Fleet* f) {
  int64_t now = now_ms();
  for (std::size_t i = 0; i < f->slots.size(); ++i) {
    Slot& s = f->slots[i];
    if (s.state == SlotState::kFree) continue;
    if (s.state == SlotState::kResolving) drop_lookup(f, static_cast<int>(i));
    if (!s.reported) {
      close_lines(f, static_cast<int>(i));
      report(f, s.host, Status::kInterrupted, nullptr, "interrupted", now - s.started_ms,
             s.state == SlotState::kSession ? script_of(f, static_cast<int>(i)) : nullptr);
    }
    wire_close(&f->conns[i]);
    release(f, static_cast<int>(i));
  }
  f->resolving.clear();
}

// The most sessions the open-file limit allows, after raising the soft
// limit to the hard one.
int job_limit(int wanted, std::size_t hosts) {
  int jobs = wanted;
  if (static_cast<std::size_t>(jobs) > hosts) jobs = static_cast<int>(hosts);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return jobs;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised{rl.rlim_max, rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = rl.rlim_max;
  }
  if (rl.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(jobs) + kSpareFds > rl.rlim_cur) {
    int allowed = rl.rlim_cur > kSpareFds + 1 ? static_cast<int>(rl.rlim_cur) - kSpareFds : 1;
    fprintf(stderr, "agentctl: -j %d: the open-file limit (%llu) allows %d sessions at once\n",
            wanted, static_cast<unsigned long long>(rl.rlim_cur), allowed);
    jobs = allowed;
  }
  return jobs < 1 ? 1 : jobs;
}

int read_host_list(Plan* plan) {
  char err[256];
  const char* name = plan->opt->hosts_file;
  bool from_stdin = std::strcmp(name, "-") == 0;
  UniqueFile file(from_stdin ? nullptr : fopen(name, "re"));
  if (!from_stdin && !file) {
    fprintf(stderr, "agentctl: %s: %s\n", name, strerror(errno));
    return -1;
  }
  int port = default_port(*plan->opt);
  if (read_hosts(from_stdin ? stdin : file.get(), port, &plan->hosts, err) < 0) {
    fprintf(stderr, "agentctl: %s: %s\n", from_stdin ? "standard input" : name, err);
    return -1;
  }
  if (plan->hosts.size() == 0) {
    fprintf(stderr, "agentctl: %s: no hosts\n", from_stdin ? "standard input" : name);
    return -1;
  }
  return 0;
}

// The next host of the list for this worker, or -1 when every host has
// been claimed.
int claim(Fleet* f) {
  if (f->all_claimed) return -1;
  int host = f->plan->claimed->fetch_add(1, std::memory_order_relaxed);
  if (host < static_cast<int>(f->hosts->size())) return host;
  f->all_claimed = true;
  return -1;
}

// Takes the parent's word: a byte a signal, the end when it has gone
// (then no grace either).
void read_stop(Fleet* f) {
  char buf[16];
  ssize_t n = read(f->stop_fd, buf, sizeof buf);
  if (n > 0) f->stops += static_cast<int>(n);
  if (n == 0) {
    f->stops = 2;
    epoll_ctl(f->epoll.get(), EPOLL_CTL_DEL, f->stop_fd, nullptr);
  }
}

// Runs the sessions until every host is done or the parent's word has
// come and the grace is over. Returns 0, or -1 after a message.
int run_loop(Fleet* f) {
  int64_t next_scan = 0, grace_end = 0;
  epoll_event events[kEventBatch];
  for (;;) {
    if (f->stops > 0 && grace_end == 0) grace_end = now_ms() + kGraceMs;
    // A second signal: no more grace.
    if (f->stops > 1) break;
    int host;
    while (grace_end == 0 && !f->free_slots.empty() && (host = claim(f)) >= 0) start(f, host);
    bool busy = f->free_slots.size() < f->slots.size();
    if (!busy && (f->all_claimed || grace_end != 0)) break;
    int64_t now = now_ms();
    if (grace_end != 0 && now >= grace_end) break;
    if (now >= next_scan) {
      int64_t wake = check_deadlines(f, now);
      next_scan = wake < now + kScanMs ? wake : now + kScanMs;
      // Sessions may have ended: start others before waiting.
      if (f->free_slots.size() > 0 && !f->all_claimed && grace_end == 0) continue;
    }
    if (f->batch_output) flush_out(f);
    int64_t until = next_scan;
    if (grace_end != 0 && grace_end < until) until = grace_end;
    int64_t wait = until - now;
    if (wait < 0) wait = 0;
    int n = epoll_wait(f->epoll.get(), events, kEventBatch, static_cast<int>(wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "agentctl: epoll_wait: %s\n", strerror(errno));
      return -1;
    }
    now = now_ms();
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == kNotifierTag) {
        lookup_drain(f->notifier.get());
        check_lookups(f, now);
        continue;
      }
      if (events[k].data.u64 == kStopTag) {
        read_stop(f);
        continue;
      }
      int i = static_cast<int>(events[k].data.u64 & UINT32_MAX);
      const Slot& s = f->slots[static_cast<std::size_t>(i)];
      // A slot that ended and began again in this batch has a new socket.
      if (s.state != SlotState::kSession || events[k].data.u64 >> 32 != s.generation) continue;
      Conn* c = &f->conns[static_cast<std::size_t>(i)];
      if (c->fd.get() < 0) continue;
      wire_step(c, static_cast<short>(events[k].events), now);
      advance(f, i);
    }
    if (!f->resolving.empty() && now >= next_scan) check_lookups(f, now);
  }
  return 0;
}

// One worker: `jobs` sessions at once over the hosts it claims. Returns
// its exit status: 0, or 2 when its loop could not run.
int run_worker(const Plan& plan, const WorkerEnds& ends, int jobs) {
  // A worker's state is large (a connection's buffers each); not on the stack.
  auto owned = std::make_unique<Fleet>();
  Fleet& f = *owned;
  f.plan = &plan;
  f.opt = plan.opt;
  f.hosts = &plan.hosts;
  f.notes.fd = ends.notes;
  f.stop_fd = ends.stop;
  f.batch_output = plan.batch_output;
  f.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
  f.notifier = lookup_notifier();
  if (!f.epoll.ok() || !f.notifier.ok()) {
    fprintf(stderr, "agentctl: epoll: %s\n", strerror(errno));
    return 2;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kNotifierTag;
  epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, f.notifier.get(), &ev);
  ev.data.u64 = kStopTag;
  epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, f.stop_fd, &ev);
  f.conns.reset(new Conn[static_cast<std::size_t>(jobs)]);
  f.slots = std::vector<Slot>(static_cast<std::size_t>(jobs));
  for (int i = jobs - 1; i >= 0; --i) f.free_slots.push_back(i);

  int rc = run_loop(&f);
  if (f.stops > 0) interrupt_all(&f);
  flush_out(&f);
  // Resolver threads may still write into these; the process ends anyway.
  for (auto& l : f.abandoned) (void)l.release();
  for (Slot& s : f.slots)
    if (s.state == SlotState::kResolving) (void)s.lookup.release();
  return rc == 0 ? 0 : 2;
}

// True when some agent of the list has no pin but may be spoken TLS to:
// only then is a store of CAs read.
bool some_unpinned(const Plan& plan) {
  const Options& opt = *plan.opt;
  if (opt.have_pin || opt.plain) return false;
  for (std::size_t i = 0; i < plan.hosts.size(); ++i)
    if (known_find(plan.trust.known, plan.hosts.name(i), plan.hosts.port(i)) == nullptr)
      return true;
  return false;
}

}  // namespace

int run_fleet(const Options& opt, const char* command) {
  auto owned = std::make_unique<Plan>();
  Plan& plan = *owned;
  plan.opt = &opt;
  plan.command = command;
  mask_command(command, plan.shown);
  char err[512];
  if (source_address(opt, &plan.source_addr, &plan.source, err) != 0 ||
      trust_load(opt, &plan.trust, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  if (read_host_list(&plan) != 0) return 2;
  if (tls_context(opt, trust_tls_any(opt, plan.trust), some_unpinned(plan), plan.trust.cert_file,
                  plan.trust.key_file, &plan.tls, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  int64_t begun = now_ms();
  int total = static_cast<int>(plan.hosts.size());
  Progress progress;
  progress.total = total;
  progress.live = isatty(STDERR_FILENO) == 1;
  progress.shares_terminal = progress.live && isatty(STDOUT_FILENO) == 1;
  plan.batch_output = isatty(STDOUT_FILENO) != 1;
  plan.claimed = shared_counter();
  if (plan.claimed == nullptr) {
    fprintf(stderr, "agentctl: mmap: %s\n", strerror(errno));
    return 2;
  }

  // -j counts the sessions of all workers together.
  int jobs = job_limit(opt.jobs, plan.hosts.size());
  int workers = opt.workers > 0 ? opt.workers : usable_cores();
  if (workers > jobs) workers = jobs;
  WorkerSet set;
  int rc = start_workers(workers, &set, [&](const WorkerEnds& ends) {
    return run_worker(plan, ends, jobs / workers + (ends.index < jobs % workers ? 1 : 0));
  });
  if (rc != 0) fprintf(stderr, "agentctl: fork: %s\n", strerror(errno));
  if (set.workers.empty()) return 2;
  auto take = [&](const WorkerNote& note) {
    if (note.host >= plan.hosts.size()) return;
    if (note.kind == WorkerNote::kResult) {
      progress_count(&progress, note.status);
    } else {
      trust_learn(&plan.trust, plan.hosts.name(note.host), plan.hosts.port(note.host), note.address,
                  note.pin);
    }
  };
  if (relay_workers(&set, &progress, plan.batch_output, take) != 0) rc = -1;
  bool interrupted = interrupt_signal != 0;
  if (interrupted) {
    // Hosts never begun are unfinished too.
    int claimed = plan.claimed->load();
    for (int h = claimed < total ? claimed : total; h < total; ++h) {
      progress_make_room(&progress);
      print_result(plan, h, Status::kInterrupted, nullptr, "interrupted", 0, nullptr);
      progress_count(&progress, Status::kInterrupted);
    }
  }
  fflush(stdout);
  // The terminal echoed ^C onto the progress line: erase the line whole.
  if (interrupted && progress.live) progress.shown = true;
  progress_clear(&progress);
  char summary[256];
  if (format_summary(progress, now_ms() - begun, summary) > 0)
    fprintf(stderr, "agentctl: %s", summary);
  // One rewrite for every key the run took on --trust-new.
  if (trust_save(&plan.trust) != 0) rc = -1;
  if (rc != 0) return 2;
  return interrupted ? kInterruptedStatus : exit_status(progress);
}
