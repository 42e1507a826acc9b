/*
 * Opens and closes connections by taking and dropping holds from enter(), and counts how often the
 * release callback runs. The callback is counted only after the io_context has run, so each check
 * follows a run_for(). Against the 500 ms interval given to create(), runs of 5 or 20 ms stay
 * inside it and runs of 700 ms go past its end.
 */
#include "http/idle_heap_trim.h"

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace hub {
namespace {

using namespace std::chrono_literals;

struct IdleHeapTrimTest : testing::Test {
  boost::asio::io_context context;
  int releases = 0;
  std::shared_ptr<IdleHeapTrim> trim =
      IdleHeapTrim::create(context.get_executor(), [this] { ++releases; }, 500ms);

  void run_for(std::chrono::milliseconds time) {
    // Once a run has ended for lack of work the context is stopped, and the next run_for() would
    // return at once.
    context.restart();
    context.run_for(time);
  }
};

TEST_F(IdleHeapTrimTest, ReleasesOnlyWhenTheLastConnectionCloses) {
  std::vector<IdleHeapTrim::Hold> open;
  for (int i = 0; i < 3; ++i) open.push_back(trim->enter());
  EXPECT_EQ(trim->open_connections(), 3u);
  open.pop_back();
  open.pop_back();
  run_for(20ms);
  EXPECT_EQ(releases, 0);
  open.clear();
  run_for(20ms);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(trim->open_connections(), 0u);
}

TEST_F(IdleHeapTrimTest, ConnectionsClosingInQuickSuccessionReleaseOncePerInterval) {
  // Ten connections one after the other within the interval: one release
  // at once, one more when the interval is over, none in between.
  for (int i = 0; i < 10; ++i) {
    std::optional<IdleHeapTrim::Hold> hold(trim->enter());
    hold.reset();
    run_for(5ms);
  }
  EXPECT_EQ(releases, 1);
  run_for(700ms);
  EXPECT_EQ(releases, 2);
}

TEST_F(IdleHeapTrimTest, APlannedReleaseIsDroppedWhenAConnectionOpensMeanwhile) {
  std::optional<IdleHeapTrim::Hold> first(trim->enter());
  first.reset();
  run_for(5ms);
  std::optional<IdleHeapTrim::Hold> second(trim->enter());
  second.reset();
  run_for(5ms);
  // The second close fell within the interval, so its release was only planned; this hold is open
  // when it comes due.
  std::optional<IdleHeapTrim::Hold> third(trim->enter());  // stays open
  run_for(700ms);
  EXPECT_EQ(releases, 1);
  third.reset();
  run_for(20ms);
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace hub
