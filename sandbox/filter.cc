#include "sandbox/filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "channel/messages.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter knows x86_64 and aarch64"
#endif

// Calls let through whatever their arguments. Each is here for a reason:
// clang-format off
constexpr int kAllowed[] = {
    // the connection, the channel, the log and standard error
    __NR_read, __NR_write, __NR_readv, __NR_writev, __NR_recvfrom, __NR_sendto, __NR_recvmsg,
    __NR_sendmsg, __NR_close, __NR_shutdown,
    // waiting for the connection, the channel or a signal
#ifdef __NR_poll
    __NR_poll,
#endif
    __NR_ppoll,
    // the end of the process
    __NR_exit, __NR_exit_group,
    // signals: the session's limit (SIGALRM), the forker's SIGCHLD
    __NR_rt_sigreturn, __NR_rt_sigprocmask, __NR_rt_sigaction, __NR_restart_syscall,
#ifdef __NR_alarm
    __NR_alarm,
#endif
    __NR_setitimer,
    // time for the log's records and the handshake's limit (when the vDSO
    // is not used), the pid in every record and the session key's seed
    __NR_clock_gettime, __NR_gettimeofday,
#ifdef __NR_time
    __NR_time,
#endif
    __NR_getpid,
    // memory (TLS allocates), without ever making it executable (below)
    __NR_brk, __NR_munmap, __NR_mremap, __NR_madvise,
    // TLS: randomness for the handshake, its locks
    __NR_getrandom, __NR_futex,
    // the forker: reaping sessions; the child side of its fork
    __NR_wait4, __NR_set_robust_list,
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime (test builds only) sets up and takes down
    // its signal stack, and yields while it waits for its own locks.
    __NR_sigaltstack, __NR_sched_yield,
#endif
};
// clang-format on

constexpr uint32_t kForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

constexpr uint32_t ArgLow(int i) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(i));
}
constexpr uint32_t ArgHigh(int i) { return ArgLow(i) + 4; }

constexpr std::size_t kMaxLength = 128;

struct Program {
  std::array<sock_filter, kMaxLength> code{};
  std::size_t length = 0;

  constexpr void Add(uint16_t op, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    code[length++] = sock_filter{op, jt, jf, k};
  }
  constexpr void Return(uint32_t action) { Add(BPF_RET | BPF_K, action); }
  constexpr void LoadNr() { Add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  // Allows `nr` when the argument word at `offset`, masked, equals `value`.
  // A block that is entered ends in a return; one that is not leaves the
  // call number in the accumulator for the next test.
  constexpr void AllowIf(int nr, uint32_t offset, uint32_t mask, uint32_t value) {
    Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 5);
    Add(BPF_LD | BPF_W | BPF_ABS, offset);
    Add(BPF_ALU | BPF_AND | BPF_K, mask);
    Add(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
    Return(SECCOMP_RET_ALLOW);
    Return(SECCOMP_RET_TRAP);
  }
};

constexpr Program Build() {
  Program p;
  // Another architecture's numbers mean other calls: no such process lives.
  p.Add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  p.Return(SECCOMP_RET_KILL_PROCESS);
  p.LoadNr();
#if defined(__x86_64__)
  // The x32 calls share the architecture with their own numbers.
  p.Add(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);
  p.Return(SECCOMP_RET_KILL_PROCESS);
#endif
  for (int nr : kAllowed) {
    p.Add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    p.Return(SECCOMP_RET_ALLOW);
  }
  // Memory, never executable: no code of the attacker's own.
  p.AllowIf(__NR_mmap, ArgLow(2), PROT_EXEC, 0);
  p.AllowIf(__NR_mprotect, ArgLow(2), PROT_EXEC, 0);
  // The handshake sets its socket non-blocking and back: F_GETFL, F_SETFL.
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 5);
  p.Add(BPF_LD | BPF_W | BPF_ABS, ArgLow(1));
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, F_GETFL, 1, 0);
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 1);
  p.Return(SECCOMP_RET_ALLOW);
  p.Return(SECCOMP_RET_TRAP);
  // Limits of this very process only (pid 0): a session gives up forking.
  p.AllowIf(__NR_prlimit64, ArgLow(0), ~0u, 0);
  // fork() as the C library makes it, and nothing else of clone: no
  // threads, no namespaces. A session cannot use it (ForbidForking).
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 6);
  p.Add(BPF_LD | BPF_W | BPF_ABS, ArgLow(0));
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, kForkFlags, 0, 3);
  p.Add(BPF_LD | BPF_W | BPF_ABS, ArgHigh(0));
  p.Add(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1);
  p.Return(SECCOMP_RET_ALLOW);
  p.Return(SECCOMP_RET_TRAP);
  p.Return(SECCOMP_RET_TRAP);
  return p;
}

constexpr Program kProgram = Build();
static_assert(kProgram.length < kMaxLength);

volatile sig_atomic_t report_fd = -1;

// Runs on SIGSYS from the filter: the process tells why it dies, then
// repeats a forbidden call while SIGSYS is blocked (as it is inside its own
// handler), which makes the kernel end it by SIGSYS's default action. Only
// async-signal-safe calls, all of them allowed.
void OnForbiddenCall(int, siginfo_t* info, void*) {
  FilterKillMsg m{{kMsgFilterKill}, static_cast<int32_t>(getpid()), info->si_syscall};
  int fd = report_fd;
  if (fd >= 0) (void)send(fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
  syscall(__NR_getppid);
  _exit(128 + SIGSYS);  // not reached
}

}  // namespace

void SetFilterReport(int fd) { report_fd = fd; }

int InstallFilter() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnForbiddenCall;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSYS, &sa, nullptr) != 0) return -1;
  static sock_filter code[kMaxLength];
  memcpy(code, kProgram.code.data(), sizeof(sock_filter) * kProgram.length);
  sock_fprog prog{static_cast<unsigned short>(kProgram.length), code};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}

int ForbidForking() {
  rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none);
}

int FilterLength() { return static_cast<int>(kProgram.length); }
