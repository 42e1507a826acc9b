// The hashing of the files that starts want verified, in turns on a few
// threads of its own: each turn reads one piece of one file and sends it to
// the back of the line. A short file is done after a few turns however many
// large ones are waiting, and a waiting file costs its open handle and a
// hash state, not a thread of its own reading.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/os.h"

namespace hub {

// Threads that take the turns.
inline constexpr std::size_t HASH_THREADS = 2;

// Bytes read in one turn.
inline constexpr std::size_t HASH_TURN_BYTES = 64 * 1024;

// Files waiting for turns at most. At the bound, a file smaller than what
// the largest waiting file has left takes that one's place (which is then
// refused as crowded out); any other is refused at once. So no number of
// large files keeps a smaller one out.
inline constexpr std::size_t MAX_PENDING_HASHES = 128;

// Why a file has no digest.
enum class HashFailure {
  unreadable,   // a read or the hash itself failed
  crowded_out,  // the line was full of files no larger than this one, or a smaller one took its place
  ended,        // the line was closed (the end of the service)
};

class HashTurns {
 public:
  explicit HashTurns(std::size_t threads = HASH_THREADS, std::size_t max_pending = MAX_PENDING_HASHES);
  // Refuses what still waits (as ended), lets the turns under way finish
  // and joins the threads.
  ~HashTurns();
  HashTurns(const HashTurns&) = delete;
  HashTurns& operator=(const HashTurns&) = delete;

  // The digest of `file` from its current position to its end, as 64
  // lower-case hex characters; `size` is what the file is expected to hold
  // (it only decides which file gives way at the bound). Blocks until the
  // file is done.
  os::Result<std::string, HashFailure> digest(const os::Handle& file, std::uint64_t size);

  // Refuses, as ended, every file that waits now and every later one.
  void close();

  // Files waiting or in a turn now (tests only look).
  std::size_t pending() const;

 private:
  struct Job;

  void run_turns();
  bool admit(Job& job);  // under mutex_
  void start_thread();   // under mutex_

  const std::size_t thread_count_;
  const std::size_t max_pending_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job*> line_;        // jobs waiting for a turn, in turn order
  std::size_t pending_ = 0;      // jobs in line_ or in a turn
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace hub
