// Stop is answered whatever starts are waiting: starts hold a bounded number
// of the blocking pool's threads, later starts are refused at once, and stop
// needs none of the held threads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/blocking_pool.h"
#include "api/routes.h"
#include "api/service_core_control.h"
#include "supervision/process_slot.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

// Holds every verification that reaches it until released.
class VerificationGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

// Sends one request as a transport does, through the pool; the future
// holds the reply.
std::shared_future<Reply> send(CoreControl& core, const ActionRunner& run, const std::string& method,
                               const std::string& target, const std::string& body = {}) {
  RequestHead head{method, target, std::nullopt, false, std::string_view("127.0.0.1:47890")};
  if (!body.empty()) head.content_type = "application/json";
  auto reply = std::make_shared<std::promise<Reply>>();
  std::shared_future<Reply> answered = reply->get_future().share();
  RouteChoice choice = choose_route(head);
  BodyResult read(boost::system::in_place_value, body);
  Dispatch outcome = dispatch_request(choice, choice.reads_body ? &read : nullptr, core);
  if (auto* action = std::get_if<BlockingAction>(&outcome)) {
    run(std::move(*action), [reply](Reply done) { reply->set_value(std::move(done)); });
  } else {
    reply->set_value(std::get<Reply>(outcome));
  }
  return answered;
}

bool answered(const std::shared_future<Reply>& reply) {
  return reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

std::string start_body(const std::string& arg, const std::string& program = SAMPLE_CORE_PATH) {
  std::string path;
  for (char c : program) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "{\"path\":\"" + path + "\",\"arg\":\"" + arg + "\"}";
}

TEST(StopAnswered, WithTheMostVerificationsWaitingStopAndPingAreAnsweredAndTheNextStartRefused) {
  const std::string digest = test::sample_core_digest();
  LogBuffer logs;
  ProcessSlot slot(logs, digest);
  ServiceCoreControl core(slot, logs, digest);
  BlockingPool pool;
  const ActionRunner run = pool_action_runner(pool);
  ASSERT_EQ(send(core, run, "POST", "/start", start_body("pid;sleep:60000")).get().body, "");
  const unsigned long running = test::wait_for_pid(logs);
  ASSERT_NE(running, 0u);

  VerificationGate gate;
  slot.set_after_verification([&](const std::string&) { gate.hold(); });
  std::vector<std::shared_future<Reply>> held;
  for (std::size_t i = 0; i < MAX_WAITING_LAUNCHES; ++i)
    held.push_back(send(core, run, "POST", "/start", start_body("sleep:60000")));
  ASSERT_TRUE(gate.wait_for_held(MAX_WAITING_LAUNCHES));

  const auto refused = send(core, run, "POST", "/start", start_body("sleep:60000"));
  ASSERT_TRUE(answered(refused));
  EXPECT_EQ(refused.get().body, TOO_MANY_STARTS);
  const auto ping = send(core, run, "GET", "/ping");
  ASSERT_TRUE(answered(ping));
  EXPECT_EQ(ping.get().body_text(), digest);
  const auto stop = send(core, run, "POST", "/stop");
  ASSERT_TRUE(answered(stop));
  EXPECT_EQ(stop.get().body, "");
  EXPECT_FALSE(slot.holds_core());

  gate.release();
  for (const auto& start : held) {
    ASSERT_TRUE(answered(start));
    EXPECT_EQ(start.get().body, "");
  }
  slot.set_after_verification({});
  EXPECT_EQ(send(core, run, "POST", "/stop").get().body, "");
}

// A file of `size` zero bytes that takes no disk (a hole): it reads, and
// hashes, as slowly as one of written bytes.
std::string make_large_file(const std::string& name, std::uintmax_t size, std::filesystem::perms perms) {
  const std::string path = test::data_path(name);
  std::filesystem::remove(path);
  test::write_file(path, "");
  std::filesystem::resize_file(path, size);
  std::filesystem::permissions(path, perms);
  return path;
}

bool answered_now(const std::shared_future<Reply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Many starts of large files, readable by everyone and private ones, are
// hashed in turns with a start of the trusted core, which is started while
// all of them are still being hashed; stop is answered meanwhile. At the
// bound of files waiting, a smaller file takes the place of a larger one,
// and a file no smaller than any waiting is refused at once.
TEST(StopAnswered, LargeFilesBeingHashedNeitherKeepTheTrustedCoreWaitingNorCrowdItOut) {
  using std::filesystem::perms;
  constexpr std::uintmax_t LARGE = 1ull << 30;
  const std::string digest = test::sample_core_digest();
  const std::string public_file = make_large_file("large-public", LARGE, perms::owner_read | perms::owner_write |
                                                                          perms::group_read | perms::others_read);
  const std::string private_file = make_large_file("large-private", LARGE, perms::owner_read | perms::owner_write);
  LogBuffer logs;
  ProcessSlot slot(logs, digest);
  ServiceCoreControl core(slot, logs, digest);
  BlockingPool pool;
  const ActionRunner run = pool_action_runner(pool);

  std::vector<std::shared_future<Reply>> large;
  for (std::size_t i = 0; i < 64; ++i)
    large.push_back(send(core, run, "POST", "/start", start_body("sleep:60000", i % 2 ? public_file : private_file)));
  ASSERT_TRUE(test::eventually([&] { return slot.hashes_pending() == 64; })) << slot.hashes_pending();

  const auto trusted = send(core, run, "POST", "/start", start_body("pid;sleep:60000"));
  ASSERT_TRUE(answered(trusted));
  EXPECT_EQ(trusted.get().body, "");
  EXPECT_TRUE(slot.holds_core());
  const auto stop = send(core, run, "POST", "/stop");
  ASSERT_TRUE(answered(stop));
  EXPECT_EQ(stop.get().body, "");
  EXPECT_EQ(slot.hashes_pending(), 64u);
  for (const auto& start : large) EXPECT_FALSE(answered_now(start));

  // The line filled to its bound: another large file is refused at once,
  // the trusted core takes the place of one.
  while (large.size() < MAX_PENDING_HASHES)
    large.push_back(send(core, run, "POST", "/start", start_body("sleep:60000", public_file)));
  ASSERT_TRUE(test::eventually([&] { return slot.hashes_pending() == MAX_PENDING_HASHES; }));
  const auto refused = send(core, run, "POST", "/start", start_body("sleep:60000", private_file));
  ASSERT_TRUE(answered(refused));
  EXPECT_EQ(refused.get().body, TOO_MANY_STARTS);
  const auto second = send(core, run, "POST", "/start", start_body("pid;sleep:60000"));
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(second.get().body, "");
  std::size_t gave_way = 0;
  for (const auto& start : large) {
    if (!answered_now(start)) continue;
    EXPECT_EQ(start.get().body, TOO_MANY_STARTS);
    ++gave_way;
  }
  EXPECT_EQ(gave_way, 1u);

  // The end of the service refuses those still waiting.
  EXPECT_TRUE(slot.end_at_service_end(std::chrono::seconds(5)));
  for (const auto& start : large) {
    ASSERT_TRUE(answered(start));
    EXPECT_NE(start.get().body, "");
  }
  EXPECT_EQ(slot.hashes_pending(), 0u);
  std::filesystem::remove(public_file);
  std::filesystem::remove(private_file);
}

}  // namespace
}  // namespace hub
