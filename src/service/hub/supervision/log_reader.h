// The thread that copies one core's standard error into a LogBuffer.
#pragma once

#include <functional>

#include "os/os.h"
#include "supervision/log_buffer.h"

namespace hub {

// Bytes asked for per read of the pipe: as much as a pipe holds by default,
// so that a core writing fast is read in as few calls as the pipe allows.
inline constexpr std::size_t LOG_READ_CHUNK = 64 * 1024;

// Reads `pipe` to its end, pushing every line into `logs`; closes the pipe.
void run_log_reader(os::Handle pipe, LogBuffer& logs);

// How a detached thread is started; tests substitute a failing one.
using ThreadStarter = std::function<os::Result<void>(std::function<void()>)>;

// Starts run_log_reader on a thread of its own and returns at once; that
// thread then runs `after_end`, if given. On failure the pipe is closed
// and the system's error is returned.
os::Result<void> start_log_reader(os::Handle pipe, LogBuffer& logs,
                                  const ThreadStarter& start_thread = os::start_detached_thread,
                                  std::function<void()> after_end = {});

}  // namespace hub
