#include "api/blocking_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <stdexcept>

namespace hub {
namespace {

// An action that throws ends with its text as the reply; the pool's thread
// lives on and runs the next action.
TEST(BlockingPool, AnActionThatThrowsIsAnsweredWithItsText) {
  BlockingPool pool(1);
  const ActionRunner run = pool_action_runner(pool);
  const std::vector<std::pair<BlockingAction, std::string>> cases = {
      {[]() -> Reply { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[]() -> Reply { throw std::runtime_error("no thread for the reader"); }, "no thread for the reader"},
      {[]() -> Reply { throw 42; }, "unknown error"},
      {[] { return text_reply("after the throws"); }, "after the throws"},
  };
  for (const auto& [action, text] : cases) {
    std::promise<Reply> reply;
    run(action, [&](Reply r) { reply.set_value(std::move(r)); });
    EXPECT_EQ(reply.get_future().get(), text_reply(text));
  }
}

}  // namespace
}  // namespace hub
