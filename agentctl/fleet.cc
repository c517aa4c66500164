#include "agentctl/fleet.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agentctl/hosts.h"
#include "agentctl/output.h"
#include "agentctl/target.h"
#include "agentctl/wire.h"
#include "common/fd.h"

namespace {

/// Descriptors kept free for standard streams and the host list.
constexpr int kSpareFds = 16;

struct Slot {
  int host = -1;  // index into the host list, -1 when free
  bool reported = false;
};

struct Fleet {
  const Options* opt;
  const char* command;
  std::vector<HostEntry> hosts;
  Progress progress;
  const sockaddr_in* source = nullptr;
  sockaddr_in source_addr{};
};

void report(Fleet* f, const HostEntry& h, Status s, const char* reply, const char* error,
            int64_t elapsed_ms) {
  Result r{h.host, h.port, s, reply, error, elapsed_ms};
  char line[kResultLineSize];
  int n = f->opt->json ? format_json(r, line) : format_text(r, line);
  progress_make_room(&f->progress);
  if (n > 0) {
    fwrite(line, 1, static_cast<std::size_t>(n), stdout);
    fflush(stdout);
  }
  progress_count(&f->progress, s);
  progress_draw(&f->progress, now_ms(), false);
}

// Begins the session of host `index` in `c`. Returns false when it failed
// at once (and has been reported).
bool start(Fleet* f, int index, Conn* c) {
  const HostEntry& h = f->hosts[static_cast<std::size_t>(index)];
  char err[256];
  sockaddr_in dest;
  int64_t now = now_ms();
  if (resolve_host(h.host, h.port, &dest, err) != 0) {
    report(f, h, Status::kFailed, nullptr, err, 0);
    return false;
  }
  Timeouts t{f->opt->connect_timeout_ms, f->opt->reply_timeout_ms};
  if (wire_start(c, dest, f->source, t, now) != 0) {
    wire_error_text(c, err);
    report(f, h, Status::kFailed, nullptr, err, now_ms() - now);
    return false;
  }
  return true;
}

// Moves a session on after a step: sends the command after the greeting,
// reports the reply and says goodbye. Returns true while it is still busy.
bool advance(Fleet* f, Slot* s, Conn* c) {
  const HostEntry& h = f->hosts[static_cast<std::size_t>(s->host)];
  for (;;) {
    int64_t now = now_ms();
    switch (c->phase) {
      case Phase::kReady:
        if (!c->has_reply) {
          wire_send(c, f->command, now);
          continue;
        }
        report(f, h, reply_is_ok(c->reply) ? Status::kOk : Status::kErr, c->reply, nullptr,
               now - c->started_ms);
        s->reported = true;
        wire_send(c, "quit", now);
        continue;
      case Phase::kDone:
        // "quit" as the command itself: nothing to wait for.
        if (!s->reported) report(f, h, Status::kOk, nullptr, nullptr, now - c->started_ms);
        return false;
      case Phase::kFailed:
        if (!s->reported) {
          char err[512];
          wire_error_text(c, err);
          report(f, h, Status::kFailed, nullptr, err, now - c->started_ms);
        }
        return false;
      default:
        return true;
    }
  }
}

int job_limit(int wanted, std::size_t hosts) {
  int jobs = wanted;
  if (static_cast<std::size_t>(jobs) > hosts) jobs = static_cast<int>(hosts);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(jobs) + kSpareFds > rl.rlim_cur) {
    jobs = rl.rlim_cur > kSpareFds ? static_cast<int>(rl.rlim_cur) - kSpareFds : 1;
  }
  return jobs < 1 ? 1 : jobs;
}

int read_host_list(Fleet* f) {
  char err[256];
  const char* name = f->opt->hosts_file;
  bool from_stdin = std::strcmp(name, "-") == 0;
  UniqueFile file(from_stdin ? nullptr : fopen(name, "re"));
  if (!from_stdin && !file) {
    fprintf(stderr, "agentctl: %s: %s\n", name, strerror(errno));
    return -1;
  }
  int port = default_port(*f->opt);
  if (read_hosts(from_stdin ? stdin : file.get(), port, &f->hosts, err) < 0) {
    fprintf(stderr, "agentctl: %s: %s\n", from_stdin ? "standard input" : name, err);
    return -1;
  }
  if (f->hosts.empty()) {
    fprintf(stderr, "agentctl: %s: no hosts\n", from_stdin ? "standard input" : name);
    return -1;
  }
  return 0;
}

}  // namespace

int run_fleet(const Options& opt, const char* command) {
  Fleet f;
  f.opt = &opt;
  f.command = command;
  char err[256];
  if (source_address(opt, &f.source_addr, &f.source, err) != 0) {
    fprintf(stderr, "agentctl: %s\n", err);
    return 2;
  }
  if (read_host_list(&f) != 0) return 2;
  int64_t begun = now_ms();
  f.progress.total = static_cast<int>(f.hosts.size());
  f.progress.live = isatty(STDERR_FILENO) == 1;
  f.progress.shares_terminal = f.progress.live && isatty(STDOUT_FILENO) == 1;

  int jobs = job_limit(opt.jobs, f.hosts.size());
  std::vector<Conn> conns(static_cast<std::size_t>(jobs));
  std::vector<Slot> slots(static_cast<std::size_t>(jobs));
  std::vector<pollfd> pfds;
  std::vector<int> pslot;
  pfds.reserve(conns.size());
  pslot.reserve(conns.size());
  int next = 0, busy = 0, total = static_cast<int>(f.hosts.size());

  while (next < total || busy > 0) {
    for (std::size_t i = 0; i < slots.size() && next < total; ++i) {
      if (slots[i].host >= 0) continue;
      int index = next++;
      if (!start(&f, index, &conns[i])) {
        --i;  // the slot is still free: try the next host in it
        continue;
      }
      slots[i] = Slot{index, false};
      ++busy;
      if (!advance(&f, &slots[i], &conns[i])) {
        slots[i].host = -1;
        --busy;
      }
    }
    pfds.clear();
    pslot.clear();
    int64_t wake = INT64_MAX;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].host < 0) continue;
      pfds.push_back(pollfd{conns[i].fd.get(), wire_events(&conns[i]), 0});
      pslot.push_back(static_cast<int>(i));
      int64_t w = wire_wake(&conns[i]);
      if (w < wake) wake = w;
    }
    if (pfds.empty()) continue;
    int64_t wait = wake - now_ms();
    if (wait < 0) wait = 0;
    if (wait > 1000) wait = 1000;
    int rc = poll(pfds.data(), pfds.size(), static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) {
      progress_clear(&f.progress);
      fprintf(stderr, "agentctl: poll: %s\n", strerror(errno));
      return 2;
    }
    int64_t now = now_ms();
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      std::size_t i = static_cast<std::size_t>(pslot[k]);
      wire_step(&conns[i], rc > 0 ? pfds[k].revents : 0, now);
      if (!advance(&f, &slots[i], &conns[i])) {
        slots[i].host = -1;
        --busy;
      }
    }
    progress_draw(&f.progress, now, false);
  }
  progress_clear(&f.progress);
  char summary[256];
  if (format_summary(f.progress, now_ms() - begun, summary) > 0)
    fprintf(stderr, "agentctl: %s", summary);
  return exit_status(f.progress);
}
