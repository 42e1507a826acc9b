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
#include <vector>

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

// Where a program file that passed its placement check is.
struct ProgramPlacement {
  // The path the core is started as, and so the one it sees as its own: on
  // POSIX the canonical path, on Windows the final drive-letter path
  // (without the \\?\ prefix where it fits in MAX_PATH).
  std::string path;
  // Windows: the file's final path in the \\?\X:\... form, exactly as the
  // system names the open file, found once when it was opened; the folder
  // check and the core's creation use it and nothing else (a file without
  // one is refused). POSIX: empty.
  std::string final_path;
  // Whether every local user may read the file, so that its digest tells
  // nobody anything new.
  bool readable_by_everyone = false;
};

// A program file open for hashing and, later, running, and where it is.
struct ProgramFile {
  Handle file;
  ProgramPlacement placement;
};

// Opens the program file and checks where it is; a refusal names the rule
// that failed.
//
// Only a regular file on a local disk is accepted: devices, pipes,
// sockets, directories, the kernel's pseudo file systems, network and
// removable media are refused at once, without a read. On POSIX the path
// is resolved in the service's own view of the file system (no
// /proc/PID/root and the like) and the file is judged before it is opened
// for reading, so a device node or FIFO is never opened; on Windows every
// path form other than a drive-letter path is refused unopened, the path
// is opened name by name, each link on it followed only to a local
// drive-letter path, the open never waits for another's oplock, and others
// may read the file meanwhile but not change or delete it.
//
// Then a program that someone other than an administrator could change,
// or plant files beside, or reach through a folder of their own is
// refused: the file and the folders that lead to it must belong to an
// administrator or to the service's own account and let no one else write
// to them. On POSIX that is owner root or the service's user and no group
// or other write bit, for the file and every folder from the root down,
// sticky or not. On Windows the file and every folder above are owned
// likewise, nobody else may change the file, and nobody else may add a
// file to a folder above, delete a child of it or change its permissions
// or owner, nor add a folder to the one that holds the file's folder. The
// folders are the ones the opened file is in now, whatever links the path
// went through.
Result<ProgramFile, ProgramRefusal> open_program(std::string_view path);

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
  // What the launch had to do without, each with the system's error that
  // made it (on Windows: the image-load policy, or the job from the first
  // instruction); empty when the core was created as intended.
  std::vector<std::string> warnings;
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

// Makes the core ready from the open program file with one argument, `path`
// being the name the core is started as (its first argument; on Windows
// the program created is the file's final path whatever `path` says).
// Nothing of the core runs yet, so the running core may still be kept on
// an error. Where the system cannot stop a writer of the file that is open
// already (POSIX), `check` hashes the file again once the new process
// holds it.
Result<StagedCore, LaunchError> stage_core(const ProgramFile& program, std::string_view path,
                                           std::string_view arg, const ProgramCheck& check);

// Lets the staged core run (on Windows: creates it), its standard error
// piped to the returned read end.
Result<CoreHandles> release_core(StagedCore staged);

// Ends the core and everything it started (Windows: the whole job, with
// exit code 1; POSIX: SIGKILL to the core and its process group), then
// waits at most `limit` until all of it has ended: on Windows until the
// job has no active process, on POSIX until the core is reaped and no
// process of its group is left but zombies. Whether all of it ended in
// time. Failures (the process has already ended, say) are not reported. A
// descendant that left the group (setsid) is not reached on POSIX.
bool terminate_and_wait(const CoreHandles& core, std::chrono::milliseconds limit);

// Who holds local TCP port `port` on 127.0.0.1 or on every address, for a
// bind that failed: "process <id> (<image or command name>)", several
// joined by ", " ("a process the system does not name" for a socket whose
// owner the table leaves out, as Wine's does), or "no process this service
// can see" when the system names none (a socket of another user's process
// the service may not inspect, one that closed meanwhile, or one bound but
// not listening, which the systems' tables do not list).
std::string describe_port_holder(std::uint16_t port);

// Raises the service's own limit of open descriptors to its hard limit
// (every connection is a descriptor) and keeps the limits the service was
// started with, which every core it starts gets back: a core made for the
// usual soft limit of 1024 may use select(), which breaks above it. Called
// once, before the first start. Nothing to do on Windows.
void raise_descriptor_limit();

// How a process ended: its exit code, or on POSIX the signal that killed it.
struct ProcessEnd {
  std::int64_t code = 0;
  bool by_signal = false;
};

// "exit code 3", or "signal 9".
std::string describe_process_end(const ProcessEnd& end);

// The end terminate_and_wait gives a core that still ran: exit code 1 on
// Windows (the job's), SIGKILL on POSIX.
ProcessEnd forced_end();

// The core's process id, as the system's tools show it.
std::int64_t process_id(const CoreHandles& core);

// A handle of its own to the core's process, for a watcher of its end that
// may outlive the slot's record of it. Never used to end it.
Result<Handle> watch_handle(const CoreHandles& core);

// How the process ended, if it has: without waiting and without reaping
// it. Nothing while it runs, or when the system cannot tell (on POSIX, once
// it has been reaped).
std::optional<ProcessEnd> process_end_if_ended(const Handle& process);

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
