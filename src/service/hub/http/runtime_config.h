// How many worker threads run the Control API.
#pragma once

#include <cstddef>

namespace hub {

// The environment variable that overrides the worker count.
inline constexpr char WORKER_THREADS_ENV[] = "VELTRIN_WORKER_THREADS";

// `logical_processors` (at least 1), unless WORKER_THREADS_ENV holds a whole
// number from 1 to 1024; other values of it are ignored.
std::size_t worker_thread_count(std::size_t logical_processors);

}  // namespace hub
