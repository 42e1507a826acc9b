// The few operating-system services that Core supervision needs. One
// implementation per system (os_win32.cpp, os_posix.cpp), chosen by the build;
// nothing above this interface includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

#include <boost/system/result.hpp>

#include "os/unique_handle.h"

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

// Opens the program file for hashing and, later, running. Others may read it
// meanwhile but not change or delete it (on Windows). Paths that name a
// network or device location are refused without being opened.
Result<Handle> open_program_file(std::string_view path);

// Reads at most out.size() bytes. 0 means end of data; a pipe whose writing
// end has been closed also reads as end of data.
Result<std::size_t> read_some(const Handle& handle, std::span<std::byte> out);

// The handles of a created core. `thread` is empty where the system has no
// primary-thread handle.
struct CoreHandles {
  Handle process;
  Handle thread;
  Handle stderr_read;
};

// Creates the core from the open program file with one argument, its
// standard error piped to the returned read end. The error is the text that
// the start request reports.
Result<CoreHandles, std::string> launch_core(const Handle& program,
                                             std::string_view path,
                                             std::string_view arg);

// Ends the process with exit code 1 and waits for it without a time limit.
// Failures (the process has already ended, say) are not reported.
void terminate_and_wait(const Handle& process);

// Runs body on a new detached thread with the default stack size.
Result<void> start_detached_thread(std::function<void()> body);

// Gives the heap's free pages back to the system (the allocator keeps them
// otherwise, however long the process stays idle).
void release_free_heap();

}  // namespace hub::os
