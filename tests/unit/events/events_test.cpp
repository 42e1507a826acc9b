// The events' texts: the journal's line form and the strings put into the
// message file's texts.
#include "events/events.h"
#include "events/event_throttle.h"

#include <gtest/gtest.h>

#include <set>

namespace hub::events {
namespace {

TEST(EventsTest, JournalLineCarriesThePriorityOfItsSeverityAndTheId) {
  struct Case {
    Event event;
    std::string line;
  };
  const Case cases[] = {
      {Event(EventId::service_listening, {"127.0.0.1:47890"}),
       "<6>event 1: The service is listening on 127.0.0.1:47890 and serving the Control API.\n"},
      {Event(EventId::bind_retry, {"2", "127.0.0.1:47890", "Address already in use (os error 98)", "10"}),
       "<4>event 10: Attempt 2 to bind 127.0.0.1:47890 failed: Address already in use (os error 98). The service "
       "tries again for up to 10 seconds in all.\n"},
      {Event(EventId::bind_failed, {"1", "127.0.0.1:47890", "denied", "process 7 (other)"}),
       "<3>event 11: The service could not bind 127.0.0.1:47890 (attempt 1): denied. The port is held by process 7 "
       "(other). It stops without serving.\n"},
      {Event(EventId::core_launch_degraded, {"without the image-load policy"}),
       "<4>event 23: A core was started without part of its protection: without the image-load policy.\n"},
      {Event(EventId::core_not_ended, {"5000 ms"}), "<4>event 24: A core did not end in time: 5000 ms.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(journal_line(c.event), c.line);
}

TEST(EventsTest, StringsStayOnOneLineAndMissingOnesAreEmpty) {
  // A POSIX path may hold a line feed: it must not start a forged line.
  EXPECT_EQ(render(Event(EventId::start_refused, {"/opt/a\n<3>event 11: x", "digest\t\x7f"})),
            "A start of /opt/a\\x0a<3>event 11: x was refused: digest\\x09\\x7f.");
  EXPECT_EQ(render(Event(EventId::core_started, {"42"})), "A core started: process 42, .");
  // A percent sign inside a string is not read as another insertion.
  EXPECT_EQ(render(Event(EventId::core_started, {"%2", "C:\\100%1"})), "A core started: process %2, C:\\100%1.");
}

TEST(EventsTest, EveryIdHasOneMessage) {
  std::set<unsigned> ids;
  for (const EventDefinition& entry : EVENT_DEFINITIONS) {
    EXPECT_TRUE(ids.insert(static_cast<unsigned>(entry.id)).second) << static_cast<unsigned>(entry.id);
    EXPECT_EQ(entry.text.find('\n'), std::string_view::npos);
  }
  EXPECT_FALSE(definition_of(static_cast<EventId>(9999)));
}

// A failure repeated for ever writes one event a minute, each saying how
// many failures it stands for.
TEST(EventThrottleTest, WritesTheFirstThenOneAnIntervalWithTheCount) {
  using namespace std::chrono_literals;
  EventThrottle throttle(60s);
  const EventThrottle::Clock::time_point start{};
  EXPECT_EQ(throttle.occurred(start), std::optional<unsigned>(1));
  EXPECT_EQ(throttle.occurred(start + 1s), std::nullopt);
  EXPECT_EQ(throttle.occurred(start + 59s), std::nullopt);
  EXPECT_EQ(throttle.occurred(start + 60s), std::optional<unsigned>(3));
  EXPECT_EQ(throttle.occurred(start + 200s), std::optional<unsigned>(1));
}

}  // namespace
}  // namespace hub::events
