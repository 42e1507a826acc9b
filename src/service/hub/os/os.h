// The few operating-system services that Core supervision needs. One
// implementation per system (the *_win32.cpp files, the *_linux.cpp files), chosen by
// the build; nothing above this interface includes a system header. The OS
// layer includes nothing of the hub but its own folder and the shared
// top-level headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

#include <boost/system/result.hpp>

#include "os/program_refusal.h"
#include "unique_handle.h"

namespace hub::os {

// A HANDLE on Windows, a file descriptor on POSIX.
using NativeHandle = std::intptr_t;

struct HandleTraits {
  using Native = NativeHandle;
  static Native empty();
  static bool is_valid(Native value);
  static void close(Native value);
};

using Handle = UniqueHandle<HandleTraits>;

// An error code as the system reports it: GetLastError() or errno.
struct OsError {
  std::uint32_t code = 0;
};

// result::value() on an error throws through this; only tests call it.
[[noreturn]] void throw_exception_from_error(const OsError& error, const boost::source_location& where);

template <class T, class E = OsError>
using Result = boost::system::result<T, E>;

// "<system message> (os error <code>)", the system message without its
// trailing white space.
std::string describe_os_error(std::uint32_t code);

// Opens the program file for hashing and, later, running. Only a regular
// file on a local disk is accepted: devices, pipes, sockets, directories,
// the kernel's pseudo file systems, network and removable media are
// refused at once, without a read. On POSIX the path is resolved in the
// service's own view of the file system (no /proc/PID/root and the like);
// on Windows every path form other than a drive-letter path is refused
// unopened, and others may read the file meanwhile but not change or
// delete it. A refusal names the rule that failed.
Result<Handle, ProgramRefusal> open_program_file(std::string_view path);

// Where a program file that passed its placement check is.
struct ProgramPlacement {
  // The path the core is started as, and so the one it sees as its own: on
  // POSIX the canonical path, on Windows the final drive-letter path
  // (without the \\?\ prefix where it fits in MAX_PATH).
  std::string path;
  // Whether every local user may read the file, so that its digest tells
  // nobody anything new.
  bool readable_by_everyone = false;
};

// Refuses a program that someone other than an administrator could change,
// or plant files beside, or reach through a folder of their own: the open
// file and the folder it is in must belong to an administrator or to the
// service's own account and let no one else write to them. On POSIX that
// is owner root or the service's user and no group or other write bit (a
// sticky world-writable folder is refused too), and every folder above,
// from the root down, owned likewise and writable by others only if
// sticky. The folders are the ones the opened file is in now, whatever
// links the path went through. A refusal names the rule that failed.
Result<ProgramPlacement, ProgramRefusal> check_program_placement(const Handle& program, std::string_view path);

// The size of an open file in bytes.
Result<std::uint64_t> file_size(const Handle& file);

// Reads at most out.size() bytes. 0 means end of data; a pipe whose writing
// end has been closed also reads as end of data.
Result<std::size_t> read_some(const Handle& handle, std::span<std::byte> out);

// The handles of a created core. `thread` is empty where the system has no
// primary-thread handle. Everything the core starts ends with it: on
// Windows it runs in `job`, a job object of its own that ends its
// processes when its last handle closes (this one, the only one, held
// until the process of the service ends, however it ends); on POSIX it
// leads process group `group` (its process id; 0 on Windows).
struct CoreHandles {
  Handle process;
  Handle thread;
  Handle job;
  std::int64_t group = 0;
  Handle stderr_read;
};

// Why a core could not be made ready: the rule a refused program broke, or
// the system's code of a failure. The caller words the reply.
struct LaunchError {
  enum class Kind {
    refused,        // the program no longer passes its check (`refusal`): not logged
    failed_early,   // a failure found before anything ran (`error`); the running core stays
    failed,         // a creation failure (`error`); the running core is ended as for a start
    nul_byte,       // a path or argument holds a NUL byte, which no system call can
                    // pass on; otherwise as `failed`
  };
  Kind kind = Kind::failed;
  RefusalKind refusal = RefusalKind::unreadable;
  OsError error;
};

// The failure for a path or argument holding a NUL byte; nothing when
// neither does.
std::optional<LaunchError> refuse_nul_bytes(std::string_view path, std::string_view arg);

// Called once the program file can no longer change, with the file open at
// its start; yields the rule the file now breaks, if any.
using ProgramCheck = std::function<std::optional<RefusalKind>(const Handle& program)>;

// A core made ready to run but not yet running: on POSIX a process held
// before its first instruction, on Windows the checked program path and
// command line. Dropping it unreleased ends the held process, if any.
class StagedCore {
 public:
  struct State;
  explicit StagedCore(std::unique_ptr<State> state);
  StagedCore(StagedCore&&) noexcept;
  StagedCore& operator=(StagedCore&&) noexcept;
  ~StagedCore();
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Makes the core ready from the open program file with one argument. Nothing
// of the core runs yet, so the running core may still be kept on an error.
// Where the system cannot stop a writer of the file that is open already
// (POSIX), `check` hashes the file again once the new process holds it.
Result<StagedCore, LaunchError> stage_core(const Handle& program, std::string_view path,
                                           std::string_view arg, const ProgramCheck& check);

// Lets the staged core run (on Windows: creates it), its standard error
// piped to the returned read end.
Result<CoreHandles> release_core(StagedCore staged);

// Ends the core and everything it started (Windows: the whole job, with
// exit code 1; POSIX: SIGKILL to the core and its process group), then
// waits for the core: without a time limit, or at most `limit`. Whether the
// core has ended. Failures (the process has already ended, say) are not
// reported. A descendant that left the group (setsid) is not reached on
// POSIX.
bool terminate_and_wait(const CoreHandles& core, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Runs body on a new detached thread with the default stack size.
Result<void> start_detached_thread(std::function<void()> body);

// Gives the heap's free pages back to the system (the allocator keeps them
// otherwise, however long the process stays idle).
void release_free_heap();

// Lets the allocator keep the memory that closed connections free while the
// service is busy, instead of returning part of it after nearly every
// close and faulting it back in for the next connection; release_free_heap
// gives it back once the service is idle. Called once, before serving.
void keep_freed_heap_until_idle();

// How many descriptors the process may have open (the soft limit); none
// where sockets are not counted against such a limit (Windows).
std::optional<std::size_t> open_descriptor_limit();

}  // namespace hub::os
