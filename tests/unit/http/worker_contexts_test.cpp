#include "http/worker_contexts.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/run_action.h"

namespace hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::thread::id thread_of(asio::io_context& context) {
  std::promise<std::thread::id> ran;
  asio::post(context, [&ran] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(WorkerContexts, EachContextIsRunByAThreadOfItsOwn) {
  for (const std::size_t count : {1u, 2u, 3u}) {
    auto workers = WorkerContexts::start(count);
    ASSERT_TRUE(workers) << workers.error().message();
    ASSERT_EQ((*workers)->size(), count);
    EXPECT_EQ(&(*workers)->at(0), &(*workers)->first());
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < count; ++i) {
      const std::thread::id thread = thread_of((*workers)->at(i));
      EXPECT_NE(thread, std::this_thread::get_id());
      EXPECT_EQ(thread_of((*workers)->at(i)), thread) << "a context keeps its thread";
      threads.insert(thread);
    }
    EXPECT_EQ(threads.size(), count) << "no two contexts share a thread";
  }
}

// Connections stay on the listener's context until they pile up there, then
// go to the others in turn; those that end give their places back.
TEST(WorkerContexts, KeepsConnectionsWithTheListenerUntilTheyPileUp) {
  for (const std::size_t count : {1u, 2u, 3u}) {
    auto made = WorkerContexts::start(count);
    ASSERT_TRUE(made);
    WorkerContexts& workers = **made;
    std::vector<WorkerContexts::Place> open;
    std::vector<std::size_t> served(count, 0);
    auto assign = [&] {
      WorkerContexts::Assignment assignment = workers.assign();
      std::size_t index = 0;
      while (&workers.at(index) != &assignment.context) ++index;
      ++served[index];
      open.push_back(std::move(assignment.place));
      return index;
    };
    for (std::size_t i = 0; i <= LISTENER_CONTEXT_SLACK; ++i) EXPECT_EQ(assign(), 0u) << count;
    for (std::size_t i = 0; i < 30; ++i) assign();
    for (std::size_t other = 1; other < count; ++other) {
      EXPECT_GT(served[other], 0u) << count;
      EXPECT_LE(served[other], served[0]) << count;
      EXPECT_LE(served[0], served[other] + LISTENER_CONTEXT_SLACK + 1) << count;
    }
    if (count == 1) EXPECT_EQ(served[0], open.size());
    open.clear();
    EXPECT_EQ(assign(), 0u) << "with nothing open the listener's context serves again; " << count;
  }
}

TEST(WorkerContexts, NoneAskedForGivesOne) {
  auto workers = WorkerContexts::start(0);
  ASSERT_TRUE(workers);
  EXPECT_EQ((*workers)->size(), 1u);
  EXPECT_EQ(&(*workers)->assign().context, &(*workers)->first());
}

// The service ends its workers with connections still open: waits and work
// still queued must not keep the threads from ending.
TEST(WorkerContexts, EndingDoesNotWaitForPendingWork) {
  auto workers = WorkerContexts::start(2);
  ASSERT_TRUE(workers);
  // The wait holds its timer, so that both go with their context.
  auto far_off = std::make_shared<asio::steady_timer>((*workers)->at(0), 1h);
  far_off->async_wait([far_off](boost::system::error_code) {});
  far_off.reset();
  auto busy = std::make_shared<std::function<void()>>();
  asio::io_context& second = (*workers)->at(1);
  *busy = [&second, weak = std::weak_ptr(busy)] {
    if (auto again = weak.lock()) asio::post(second, *again);
  };
  asio::post(second, *busy);
  std::this_thread::sleep_for(10ms);
  workers->reset();  // returns, or the test runs into its time limit
  SUCCEED();
}

// A blocking action's reply comes back on whatever thread ran it; the
// request that waited for it goes on on its own worker.
TEST(WorkerContexts, BlockingActionResumesOnTheConnectionsWorker) {
  auto workers = WorkerContexts::start(2);
  ASSERT_TRUE(workers);
  asio::io_context& worker = (*workers)->at(1);
  const std::thread::id worker_thread = thread_of(worker);

  std::vector<std::thread> blocking;
  const ActionRunner on_a_thread = [&blocking](BlockingAction action, std::function<void(Reply)> done) {
    blocking.emplace_back([action = std::move(action), done = std::move(done)] { done(action()); });
  };
  auto request = [&]() -> asio::awaitable<std::pair<std::thread::id, std::string>> {
    BlockingAction action = [] { return text_reply("done"); };
    Reply reply = co_await run_action(std::move(action), on_a_thread);
    co_return std::pair(std::this_thread::get_id(), std::string(reply.body_text()));
  };
  auto resumed = asio::co_spawn(worker, request(), asio::use_future).get();
  for (auto& thread : blocking) thread.join();
  EXPECT_EQ(resumed.first, worker_thread);
  EXPECT_EQ(resumed.second, "done");
}

}  // namespace
}  // namespace hub
