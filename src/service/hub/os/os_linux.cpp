// The operating-system layer on POSIX (Linux): file descriptors, a vfork-like
// clone and execveat of the verified descriptor, held under ptrace until
// the file is checked again, pidfds for the core, which leads a process
// group of its own. The program file's open and placement checks are in
// program_file_linux.cpp.
#include "os/os.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

// glibc's own name for clone(): ThreadSanitizer intercepts clone() and
// treats every call as a fork, updating its state from inside the child,
// which here shares the parent's memory.
extern "C" int __clone(int (*body)(void*), void* stack, int flags, void* arg, ...);

namespace hub::os {

namespace {

OsError last_error() { return OsError{static_cast<std::uint32_t>(errno)}; }

// Moves a descriptor to 3 or above, close-on-exec, so that it can never be
// mistaken for a standard stream of the child.
Result<Handle> above_standard(int fd) {
  Handle owned(fd);
  if (fd > 2) return owned;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_error();
  return Handle(moved);
}

// What the child of a launch reads, laid out by the parent before the
// clone. The child shares the parent's memory, so it writes its error here.
struct ChildSetup {
  int program;
  int stderr_write;
  int null_device;  // /dev/null, for a standard stream the core would not inherit
  char* const* argv;
  char* const* envp;
  int traceme_error = 0;
  int exec_error = 0;
};

// The kernel's struct sigaction on Linux (not libc's, which differs).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};

// The child of clone(CLONE_VM | CLONE_VFORK): it runs on a stack of its own
// in the service's memory while the parent waits, so it makes raw system
// calls only (no libc state, no allocation, no lock, no sanitizer
// interceptor) until the exec replaces its memory.
__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child(void* raw) {
  auto* setup = static_cast<ChildSetup*>(raw);
  // Handlers of the service must not run in here; the core starts with the
  // default action for every signal the service handles and for SIGPIPE,
  // which the service ignores, and with no signal blocked.
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0) continue;
    const bool handled = old.handler != reinterpret_cast<void*>(SIG_DFL) &&
                         old.handler != reinterpret_cast<void*>(SIG_IGN);
    if (!handled && sig != SIGPIPE) continue;
    KernelSigaction standard{};
    syscall(SYS_rt_sigaction, sig, &standard, nullptr, sizeof standard.mask);
  }
  std::uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

  // The core leads a process group of its own, which its descendants join,
  // so that its end can reach them all.
  if (syscall(SYS_setpgid, 0, 0) != 0) {
    setup->exec_error = errno;
    syscall(SYS_exit, 127);
  }

  if (syscall(SYS_dup3, setup->stderr_write, STDERR_FILENO, 0) < 0) {
    setup->exec_error = errno;
    syscall(SYS_exit, 127);
  }
  // A standard input or output that is closed, or that the exec would close
  // (a descriptor of the service's that took the free number), becomes
  // /dev/null: else the core's first opened file would become its output.
  for (long fd : {STDIN_FILENO, STDOUT_FILENO}) {
    const long flags = syscall(SYS_fcntl, fd, F_GETFD);
    if ((flags < 0 || (flags & FD_CLOEXEC) != 0) && syscall(SYS_dup3, setup->null_device, fd, 0) < 0) {
      setup->exec_error = errno;
      syscall(SYS_exit, 127);
    }
  }
  // Everything above the standard streams is closed by the exec, the
  // runtime's sockets included, and so is the program descriptor, which
  // execveat still runs because the kernel opens it before closing.
  if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3; fd < 65536; ++fd) {
      long flags = syscall(SYS_fcntl, fd, F_GETFD);
      if (flags >= 0) syscall(SYS_fcntl, fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // Traced by the service, the child stops with SIGTRAP right after a good
  // exec, before its first instruction; from the exec on, the kernel refuses
  // every writer of the file it runs.
  if (syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0) {
    setup->traceme_error = errno;
    syscall(SYS_exit, 127);
  }
  syscall(SYS_execveat, setup->program, "", setup->argv, setup->envp, AT_EMPTY_PATH);
  setup->exec_error = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// Ends a child that has not been handed out and reaps it, so that no zombie
// or stopped, traced process is left behind.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Creates the child and waits for it to exec (CLONE_VFORK). The stack is
// the child's only while the parent waits, so it is freed on return.
Result<pid_t> clone_child(ChildSetup& setup) {
  constexpr std::size_t STACK_SIZE = 64 * 1024;
  void* stack = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return last_error();
  // No handler of the service may run on the child's stack before the
  // child has reset them all: every signal stays blocked meanwhile.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = __clone(run_child, static_cast<char*>(stack) + STACK_SIZE,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  munmap(stack, STACK_SIZE);
  if (pid < 0) return OsError{static_cast<std::uint32_t>(error)};
  return Result<pid_t>(boost::system::in_place_value, pid);
}

// Whether /proc/PID/exe is the file `program`: for a script the process
// image is its interpreter, which the exec does not freeze.
bool runs_file(pid_t pid, int program) {
  struct stat image {}, held {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (stat(exe.c_str(), &image) != 0 || fstat(program, &held) != 0) return false;
  return image.st_dev == held.st_dev && image.st_ino == held.st_ino;
}

// The service's environment without what is meant for the service alone:
// NOTIFY_SOCKET would let the core report to systemd as the service.
std::vector<char*> core_environment() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) kept.push_back(*entry);
  kept.push_back(nullptr);
  return kept;
}

LaunchError failure(LaunchError::Kind kind, OsError error) { return LaunchError{kind, RefusalKind::unreadable, error}; }
LaunchError failure(LaunchError::Kind kind, int code) {
  return failure(kind, OsError{static_cast<std::uint32_t>(code)});
}

LaunchError refused(RefusalKind kind) { return LaunchError{LaunchError::Kind::refused, kind, OsError{}}; }

}  // namespace

NativeHandle HandleTraits::empty() { return -1; }
bool HandleTraits::is_valid(NativeHandle value) { return value >= 0; }
void HandleTraits::close(NativeHandle value) { ::close(static_cast<int>(value)); }

std::string describe_os_error(std::uint32_t code) {
  char buffer[256];
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  std::string message = text;
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
    message.pop_back();
  return message + " (os error " + std::to_string(code) + ")";
}

Result<std::size_t> read_some(const Handle& handle, std::span<std::byte> out) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle.get()), out.data(), out.size());
    if (n >= 0) return Result<std::size_t>(boost::system::in_place_value, static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Result<std::size_t>(boost::system::in_place_value, std::size_t{0});
    return last_error();
  }
}

struct StagedCore::State {
  pid_t pid = -1;
  Handle pidfd;
  Handle stderr_read;
  ~State() {
    if (pid > 0) kill_and_reap(pid);
  }
};

StagedCore::StagedCore(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagedCore::StagedCore(StagedCore&&) noexcept = default;
StagedCore& StagedCore::operator=(StagedCore&&) noexcept = default;
StagedCore::~StagedCore() = default;

Result<StagedCore, LaunchError> stage_core(const Handle& program, std::string_view path,
                                           std::string_view arg, const ProgramCheck& check) {
  using Kind = LaunchError::Kind;
  if (auto refusal = refuse_nul_bytes(path, arg)) return std::move(*refusal);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure(Kind::failed, errno);
  Handle read_end(fds[0]), write_end(fds[1]);
  auto moved_read = above_standard(static_cast<int>(read_end.take()));
  auto moved_write = above_standard(static_cast<int>(write_end.take()));
  if (!moved_read) return failure(Kind::failed, moved_read.error());
  if (!moved_write) return failure(Kind::failed, moved_write.error());

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return failure(Kind::failed, errno);
  auto null_device = above_standard(null_fd);
  if (!null_device) return failure(Kind::failed, null_device.error());

  std::string path_text(path), arg_text(arg);
  char* argv[] = {path_text.data(), arg_text.data(), nullptr};
  const auto envp = core_environment();
  ChildSetup setup{static_cast<int>(program.get()), static_cast<int>(moved_write->get()),
                   static_cast<int>(null_device->get()), argv, envp.data()};
  auto pid = clone_child(setup);
  // The parent's copy of the write end goes at once, so the reader sees the
  // end of the stream when the core and its descendants have closed theirs.
  moved_write->reset();
  if (!pid) return failure(Kind::failed, pid.error());

  auto state = std::make_unique<StagedCore::State>();
  if (setup.traceme_error != 0 || setup.exec_error != 0) {
    int status;
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Too long an argument is found before anything ran; so is a system
    // that forbids the hold (ptrace refused), in which case nothing runs.
    if (setup.traceme_error != 0) return failure(Kind::failed_early, setup.traceme_error);
    // A writer holds the file open: what it writes next would run.
    if (setup.exec_error == ETXTBSY && check) return refused(RefusalKind::changed);
    return failure(setup.exec_error == E2BIG ? Kind::failed_early : Kind::failed, setup.exec_error);
  }
  state->pid = *pid;

  // The exec succeeded; the child stops on its SIGTRAP before it runs.
  int status = 0;
  pid_t waited;
  do waited = waitpid(*pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited != *pid) return failure(Kind::failed, errno);
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
    // Ended, or stopped by another signal first: not the process to run.
    if (!WIFSTOPPED(status)) state->pid = -1;
    return failure(Kind::failed, ECHILD);
  }

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) return failure(Kind::failed, errno);
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  state->pidfd = Handle(pidfd);

  // Frozen now: the file's content is what the process maps. It must be the
  // held file itself, and hash as it did before.
  const int fd = static_cast<int>(program.get());
  if (check) {
    if (!runs_file(*pid, fd)) return refused(RefusalKind::changed);
    if (lseek(fd, 0, SEEK_SET) != 0) return failure(Kind::failed, errno);
    if (auto refusal = check(program)) return refused(*refusal);
  }
  state->stderr_read = std::move(*moved_read);
  return StagedCore(std::move(state));
}

Result<CoreHandles> release_core(StagedCore staged) {
  auto& state = staged.state();
  // Detached with no signal, the child leaves its stop and runs untraced.
  if (ptrace(PTRACE_DETACH, state.pid, nullptr, nullptr) != 0) return last_error();
  const pid_t group = state.pid;
  state.pid = -1;
  return CoreHandles{std::move(state.pidfd), Handle(), Handle(), group, std::move(state.stderr_read)};
}

bool terminate_and_wait(const CoreHandles& core, std::optional<std::chrono::milliseconds> limit) {
  const int pidfd = static_cast<int>(core.process.get());
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  // The core is not reaped before the wait below, so its id cannot have
  // gone to another process and still names its group.
  if (core.group > 0) kill(-static_cast<pid_t>(core.group), SIGKILL);
  if (limit) {
    // The pidfd reads as ready once the process has ended.
    pollfd ended{pidfd, POLLIN, 0};
    int polled;
    do polled = poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(limit->count(), INT_MAX)));
    while (polled < 0 && errno == EINTR);
    if (polled <= 0) return false;
  }
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return errno == ECHILD;
  }
  return true;
}

Result<void> start_detached_thread(std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* raw) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(raw));
        (*owned)();
        return nullptr;
      },
      task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return OsError{static_cast<std::uint32_t>(rc)};
  (void)task.release();
  return {};
}

void release_free_heap() { malloc_trim(0); }

// Free space at the top of a heap is given back only past this size (the
// default, 128 KiB, is reached by the buffers of a few dozen connections).
void keep_freed_heap_until_idle() { mallopt(M_TRIM_THRESHOLD, 16 << 20); }

std::optional<std::size_t> open_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace hub::os
