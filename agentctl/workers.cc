#include "agentctl/workers.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "agentctl/interrupt.h"
#include "common/io.h"

static_assert(sizeof(WorkerNote) <= PIPE_BUF, "a note is written whole");

namespace {

/// A pipe the workers' output goes through is made this large when the
/// system allows: fewer wake-ups of the parent for a fleet's lines.
constexpr int kPipeSize = 1 << 20;
/// The progress line is redrawn at least this often.
constexpr int kDrawMs = 100;

int64_t clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes `n` bytes of `data` to standard output, after erasing the
// progress line from a shared terminal.
void put(Progress* progress, const char* data, std::size_t n) {
  if (n == 0) return;
  progress_make_room(progress);
  if (fwrite(data, 1, n, stdout) != n) {
    // A closed standard output: the counts and the summary still hold.
  }
}

// Copies what worker `w` wrote to standard output, whole lines only: a
// line begun is finished from the same pipe before anything else is read,
// so that no other host's line can come into it. The worker writes a line
// without waiting for anything, so its rest comes soon. Returns 1 while
// the pipe is open, 0 at its end.
int relay_lines(Worker* w, Progress* progress) {
  static char buf[kRelayChunk];
  for (;;) {
    ssize_t n = read(w->out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A worker that ended within a line: the line is ended for it.
      if (!w->held.empty() || w->mid_line) {
        w->held += '\n';
        put(progress, w->held.data(), w->held.size());
      }
      w->held.clear();
      w->mid_line = false;
      return 0;
    }
    auto* last = static_cast<const char*>(memrchr(buf, '\n', static_cast<std::size_t>(n)));
    if (last == nullptr) {
      w->held.append(buf, static_cast<std::size_t>(n));
      if (w->held.size() >= kRelayChunk) {
        put(progress, w->held.data(), w->held.size());
        w->held.clear();
        w->mid_line = true;
      }
      continue;
    }
    std::size_t whole = static_cast<std::size_t>(last - buf) + 1;
    put(progress, w->held.data(), w->held.size());
    put(progress, buf, whole);
    w->held.assign(buf + whole, static_cast<std::size_t>(n) - whole);
    w->mid_line = false;
    if (w->held.empty()) return 1;
  }
}

// Reads the notes that came from worker `w` and hands them on. Returns 1
// while the pipe is open, 0 at its end.
int relay_notes(Worker* w, const NoteTaker& take) {
  char buf[sizeof(WorkerNote) * 256];
  ssize_t n = read(w->notes.get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 1;
  if (n <= 0) return 0;
  w->note_rest.append(buf, static_cast<std::size_t>(n));
  std::size_t at = 0;
  for (; at + sizeof(WorkerNote) <= w->note_rest.size(); at += sizeof(WorkerNote)) {
    WorkerNote note;
    std::memcpy(&note, w->note_rest.data() + at, sizeof note);
    take(note);
  }
  w->note_rest.erase(0, at);
  return 1;
}

// Passes the signals received since the last call on to every worker.
void pass_signals(WorkerSet* set) {
  int received = interrupt_count;
  // Two are all that count: the grace, and its end.
  if (received > 2) received = 2;
  for (; set->signals_sent < received; ++set->signals_sent) {
    for (Worker& w : set->workers) {
      if (!w.stop.ok()) continue;
      char one = 1;
      if (write(w.stop.get(), &one, 1) != 1) {
        // A worker that has ended reads no more.
      }
    }
  }
}

// Reaps every worker. Returns 0, or -1 after a message for one that failed.
int reap(WorkerSet* set) {
  int rc = 0;
  for (std::size_t i = 0; i < set->workers.size(); ++i) {
    Worker& w = set->workers[i];
    if (w.pid <= 0) continue;
    int status = 0;
    pid_t got;
    while ((got = waitpid(w.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    w.pid = -1;
    if (got < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) continue;
    if (WIFSIGNALED(status))
      fprintf(stderr, "agentctl: worker %zu ended by signal %d\n", i, WTERMSIG(status));
    rc = -1;
  }
  return rc;
}

}  // namespace

int start_workers(int count, WorkerSet* set, const std::function<int(const WorkerEnds&)>& body) {
  fflush(stdout);
  fflush(stderr);
  for (int i = 0; i < count; ++i) {
    int out[2], notes[2], stop[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(notes, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return -1;
    }
    if (pipe2(stop, O_CLOEXEC) != 0) {
      for (int fd : {out[0], out[1], notes[0], notes[1]}) close(fd);
      return -1;
    }
    (void)fcntl(out[1], F_SETPIPE_SZ, kPipeSize);
    pid_t pid = fork();
    if (pid == 0) {
      // The other workers' pipes are theirs and the parent's alone: a
      // worker holding one would keep it from ending.
      for (Worker& w : set->workers) {
        w.out.reset();
        w.notes.reset();
        w.stop.reset();
      }
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      close(out[0]);
      close(notes[0]);
      close(stop[1]);
      dup2(out[1], STDOUT_FILENO);
      close(out[1]);
      // Lines go out a round at a time (or a line at a time for a
      // terminal, by the worker's own flushes).
      setvbuf(stdout, nullptr, _IOFBF, kRelayChunk);
      WorkerEnds ends{i, notes[1], stop[0]};
      int rc = body(ends);
      fflush(stdout);
      _exit(rc);
    }
    close(out[1]);
    close(notes[1]);
    close(stop[0]);
    if (pid < 0) {
      for (int fd : {out[0], notes[0], stop[1]}) close(fd);
      return -1;
    }
    Worker w;
    w.pid = pid;
    w.out.reset(out[0]);
    w.notes.reset(notes[0]);
    w.stop.reset(stop[1]);
    // A worker that has ended must not end the parent by SIGPIPE.
    (void)fcntl(stop[1], F_SETFL, O_NONBLOCK);
    set->workers.push_back(std::move(w));
  }
  return 0;
}

int relay_workers(WorkerSet* set, Progress* progress, bool batch, const NoteTaker& take) {
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep.ok()) {
    fprintf(stderr, "agentctl: epoll: %s\n", strerror(errno));
    for (Worker& w : set->workers) w.stop.reset();
    (void)reap(set);
    return -1;
  }
  int open = 0;
  for (std::size_t i = 0; i < set->workers.size(); ++i) {
    Worker& w = set->workers[i];
    for (int which = 0; which < 2; ++which) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i * 2 + static_cast<uint64_t>(which);
      if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, which == 0 ? w.out.get() : w.notes.get(), &ev) == 0)
        ++open;
    }
  }
  sigset_t unblocked;
  block_interrupts(&unblocked);
  epoll_event events[64];
  while (open > 0) {
    pass_signals(set);
    int n = epoll_pwait(ep.get(), events, 64, kDrawMs, &unblocked);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "agentctl: epoll_wait: %s\n", strerror(errno));
      break;
    }
    for (int k = 0; k < n; ++k) {
      Worker& w = set->workers[events[k].data.u64 / 2];
      bool lines = events[k].data.u64 % 2 == 0;
      UniqueFd& fd = lines ? w.out : w.notes;
      if (!fd.ok()) continue;
      int still = lines ? relay_lines(&w, progress) : relay_notes(&w, take);
      if (still == 0) {
        epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
        fd.reset();
        --open;
      }
      if (lines && !batch) fflush(stdout);
    }
    if (batch) fflush(stdout);
    progress_draw(progress, clock_ms(), false);
  }
  restore_interrupts(&unblocked);
  fflush(stdout);
  for (Worker& w : set->workers) w.stop.reset();
  return reap(set);
}

void note_add(NoteWriter* w, const WorkerNote& note) {
  w->pending.append(reinterpret_cast<const char*>(&note), sizeof note);
}

int note_flush(NoteWriter* w) {
  if (w->pending.empty()) return 0;
  int rc = write_all(w->fd, w->pending.data(), w->pending.size()) == 0 ? 0 : -1;
  w->pending.clear();
  return rc;
}

std::atomic<int>* shared_counter() {
  void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");
  return new (page) std::atomic<int>(0);
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}
