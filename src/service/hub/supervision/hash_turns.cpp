#include "supervision/hash_turns.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <system_error>

#include "crypto/sha256.h"

namespace hub {

// One file being hashed. It lives on the stack of the start that waits for
// it; the threads touch it only while it is in line_ or in a turn.
struct HashTurns::Job {
  const os::Handle& file;
  std::uint64_t left;  // bytes expected still, 0 once the file has grown past its size
  Sha256 sha;
  std::optional<os::Result<std::string, HashFailure>> outcome;  // set under mutex_ when done
  std::condition_variable done;

  Job(const os::Handle& f, std::uint64_t size) : file(f), left(size) {}
};

namespace {

// One turn: reads one piece and hashes it. The outcome once the file is
// done (its end reached, or a failure), nothing while it has more.
std::optional<os::Result<std::string, HashFailure>> take_turn(const os::Handle& file, Sha256& sha,
                                                              std::uint64_t& left, std::span<std::byte> buffer) {
  auto read = os::read_some(file, buffer);
  if (!read) return HashFailure::unreadable;
  if (*read == 0) {
    auto digest = sha.finish();
    if (!digest) return HashFailure::unreadable;
    return sha256_hex(*digest);
  }
  if (!sha.update(buffer.first(*read))) return HashFailure::unreadable;
  left -= std::min<std::uint64_t>(left, *read);
  return std::nullopt;
}

}  // namespace

HashTurns::HashTurns(std::size_t threads, std::size_t max_pending)
    : thread_count_(std::max<std::size_t>(threads, 1)), max_pending_(std::max<std::size_t>(max_pending, 1)) {}

HashTurns::~HashTurns() {
  close();
  for (auto& thread : threads_) thread.join();
}

void HashTurns::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Job* job : line_) {
    job->outcome = HashFailure::ended;
    job->done.notify_one();
    --pending_;
  }
  line_.clear();
  work_.notify_all();
}

std::size_t HashTurns::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool HashTurns::admit(Job& job) {
  if (pending_ >= max_pending_) {
    // The waiting file with the most left gives way to a smaller one.
    auto largest = std::max_element(line_.begin(), line_.end(),
                                    [](const Job* a, const Job* b) { return a->left < b->left; });
    if (largest == line_.end() || (*largest)->left <= job.left) return false;
    (*largest)->outcome = HashFailure::crowded_out;
    (*largest)->done.notify_one();
    line_.erase(largest);
    --pending_;
  }
  line_.push_back(&job);
  ++pending_;
  return true;
}

void HashTurns::start_thread() {
  if (threads_.size() >= thread_count_ || threads_.size() >= pending_) return;
  try {
    threads_.emplace_back([this] { run_turns(); });
  } catch (const std::system_error&) {
    // No thread to be had now: those running take the turns; with none at
    // all the start hashes on its own thread (see digest).
  }
}

os::Result<std::string, HashFailure> HashTurns::digest(const os::Handle& file, std::uint64_t size) {
  Job job(file, size);
  std::unique_lock lock(mutex_);
  if (closed_) return HashFailure::ended;
  if (!admit(job)) return HashFailure::crowded_out;
  start_thread();
  if (threads_.empty()) {
    // Not one thread to be had: this start hashes its own file, still
    // counted as waiting.
    line_.erase(std::find(line_.begin(), line_.end(), &job));
    lock.unlock();
    auto buffer = std::make_unique<std::array<std::byte, HASH_TURN_BYTES>>();
    std::optional<os::Result<std::string, HashFailure>> outcome;
    while (!outcome) outcome = take_turn(job.file, job.sha, job.left, *buffer);
    lock.lock();
    --pending_;
    return std::move(*outcome);
  }
  work_.notify_one();
  job.done.wait(lock, [&] { return job.outcome.has_value(); });
  return std::move(*job.outcome);
}

void HashTurns::run_turns() {
  auto buffer = std::make_unique<std::array<std::byte, HASH_TURN_BYTES>>();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closed_ || !line_.empty(); });
    if (line_.empty()) return;  // closed, nothing left
    Job* job = line_.front();
    line_.pop_front();
    lock.unlock();
    auto outcome = take_turn(job->file, job->sha, job->left, *buffer);
    lock.lock();
    if (outcome) {
      // Told under the lock: once its waiter sees the outcome it may go.
      job->outcome = std::move(*outcome);
      --pending_;
      job->done.notify_one();
    } else if (closed_) {
      job->outcome = HashFailure::ended;
      --pending_;
      job->done.notify_one();
    } else {
      line_.push_back(job);
    }
  }
}

}  // namespace hub
