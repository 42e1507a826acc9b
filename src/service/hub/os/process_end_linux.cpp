// The end of a core's process on POSIX: its id, a pidfd to watch it by, and
// how it ended, read without reaping it (the slot reaps it when it ends
// the core, so that its id, which names its process group, stays taken).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/os.h"

namespace hub::os {

ProcessEnd forced_end() { return ProcessEnd{SIGKILL, true}; }

std::int64_t process_id(const CoreHandles& core) { return core.group; }

Result<Handle> watch_handle(const CoreHandles& core) {
  const int copy = fcntl(static_cast<int>(core.process.get()), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return OsError{static_cast<std::uint32_t>(errno)};
  return Handle(copy);
}

std::optional<ProcessEnd> process_end_if_ended(const Handle& process) {
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(process.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ProcessEnd{info.si_status, false};
  return ProcessEnd{info.si_status, true};
}

}  // namespace hub::os
