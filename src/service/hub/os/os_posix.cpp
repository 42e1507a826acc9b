// The operating-system layer on POSIX (Linux): file descriptors, fork and
// fexecve of the verified descriptor, pidfds for the core.
#include "os/os.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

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

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(int program, int stderr_write, char* const argv[], int report) {
  // The service blocks its end signals and ignores SIGPIPE; the core
  // starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (dup2(stderr_write, STDERR_FILENO) >= 0) {
    // Everything above the standard streams is closed by the exec, the
    // runtime's sockets included, and so is the program descriptor, which
    // fexecve still runs because the kernel opens it before closing.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    fexecve(program, argv, environ);
  }
  int error = errno;
  (void)!write(report, &error, sizeof error);
  _exit(127);
}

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

Result<Handle> open_program_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return OsError{EINVAL};
  std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return Handle(fd);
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

Result<CoreHandles, std::string> launch_core(const Handle& program, std::string_view path,
                                             std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return std::string("nul byte found in provided data");
  if (path.find('\0') != std::string_view::npos) return std::string("nul byte found in provided data");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return describe_os_error(errno);
  Handle read_end(fds[0]), write_end(fds[1]);
  auto moved_read = above_standard(static_cast<int>(read_end.take()));
  auto moved_write = above_standard(static_cast<int>(write_end.take()));
  if (!moved_read) return describe_os_error(moved_read.error().code);
  if (!moved_write) return describe_os_error(moved_write.error().code);

  // Exec failures come back through this pipe; it closes on a good exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return describe_os_error(errno);
  Handle report_read(report[0]), report_write(report[1]);

  std::string path_text(path), arg_text(arg);
  char* argv[] = {path_text.data(), arg_text.data(), nullptr};

  pid_t pid = fork();
  if (pid < 0) return describe_os_error(errno);
  if (pid == 0)
    exec_child(static_cast<int>(program.get()), static_cast<int>(moved_write->get()), argv,
               static_cast<int>(report_write.get()));

  // The parent's copy of the write end goes at once, so the reader sees the
  // end of the stream when the core and its descendants have closed theirs.
  moved_write->reset();
  report_write.reset();

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int child_error = 0;
  ssize_t got;
  do got = ::read(static_cast<int>(report_read.get()), &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  if (got == sizeof child_error) {
    int status;
    waitpid(pid, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
    return describe_os_error(static_cast<std::uint32_t>(child_error));
  }
  if (pidfd < 0) {
    int error = errno;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    return describe_os_error(static_cast<std::uint32_t>(error));
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return CoreHandles{Handle(pidfd), Handle(), std::move(*moved_read)};
}

void terminate_and_wait(const Handle& process) {
  const int pidfd = static_cast<int>(process.get());
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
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

}  // namespace hub::os
