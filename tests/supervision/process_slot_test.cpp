// The core's lifecycle with the sample core, on the system the tests run on.
#include "supervision/process_slot.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

using test::eventually;
using test::ProcessProbe;
using test::wait_for_pid;

class ProcessSlotTest : public testing::Test {
 protected:
  void TearDown() override {
    slot.stop_core();
    std::lock_guard lock(readers_mutex);
    for (auto& reader : readers) reader.join();
  }

  std::string start(const std::string& script) { return slot.start_core({SAMPLE_CORE_PATH, script}); }
  bool logs_contain(const std::string& text) {
    return eventually([&] { return logs.render_logs().find(text) != std::string::npos; });
  }

  LogBuffer logs;
  // The slot's log readers run on threads that TearDown joins once the
  // cores have gone, so that none outlives the buffer it writes to or is
  // still ending when the test process exits.
  std::mutex readers_mutex;
  std::vector<std::thread> readers;
  ProcessSlot slot{logs, test::sample_core_digest(), [this](std::function<void()> body) -> os::Result<void> {
                     std::lock_guard lock(readers_mutex);
                     readers.emplace_back(std::move(body));
                     return {};
                   }};
};

TEST_F(ProcessSlotTest, StopWithoutCoreAnswersEmptyAndChangesNothing) {
  EXPECT_EQ(slot.stop_core(), "");
  EXPECT_EQ(slot.stop_core(), "");
  EXPECT_FALSE(slot.holds_core());
  EXPECT_EQ(logs.render_logs(), "");
}

TEST_F(ProcessSlotTest, StopEndsTheCoreBeforeItReturnsAndKeepsItsLines) {
  ASSERT_EQ(start("pid;err:hello\n;sleep:60000"), "");
  ProcessProbe core(wait_for_pid(logs));
  ASSERT_TRUE(logs_contain("hello\n"));
  EXPECT_TRUE(core.running());
  EXPECT_EQ(slot.stop_core(), "");
  EXPECT_FALSE(core.running());
#ifdef _WIN32
  EXPECT_EQ(core.exit_code(), 1u);
#endif
  EXPECT_FALSE(slot.holds_core());
  EXPECT_NE(logs.render_logs().find("hello\n"), std::string::npos);
}

TEST_F(ProcessSlotTest, VerifiedStartReplacesTheRunningCore) {
  ASSERT_EQ(start("pid;sleep:60000"), "");
  ProcessProbe first(wait_for_pid(logs, 0));
  ASSERT_EQ(start("pid;sleep:60000"), "");
  EXPECT_FALSE(first.running());
  ProcessProbe second(wait_for_pid(logs, 1));
  EXPECT_TRUE(second.running());
  slot.stop_core();
  EXPECT_FALSE(second.running());
}

// A core's descendants end with it: a child that shares its standard error
// is ended by stop and by a verified start that replaces the core (on
// Windows both end with exit code 1). The core has ended when the call
// returns; its descendants are killed at the same moment and their end,
// which no one waits for, follows at once.
TEST_F(ProcessSlotTest, StopAndAReplacingStartEndTheCoresChildToo) {
  auto expect_ended = [](const ProcessProbe& process, const char* what) {
    EXPECT_TRUE(eventually([&] { return !process.running(); })) << what;
#ifdef _WIN32
    EXPECT_EQ(process.exit_code(), 1u) << what;
#endif
    process.end();  // a survivor would hold the log pipe open
  };
  ASSERT_EQ(start("pid;child:60000;sleep:60000"), "");
  ProcessProbe stopped(wait_for_pid(logs, 0));
  ProcessProbe stopped_child(test::wait_for_logged_id(logs, "child", 0));
  ASSERT_TRUE(stopped_child.running());
  EXPECT_EQ(slot.stop_core(), "");
  expect_ended(stopped, "the stopped core");
  expect_ended(stopped_child, "the stopped core's child");

  ASSERT_EQ(start("pid;child:60000;sleep:60000"), "");
  ProcessProbe replaced(wait_for_pid(logs, 1));
  ProcessProbe replaced_child(test::wait_for_logged_id(logs, "child", 1));
  ASSERT_TRUE(replaced_child.running());
  ASSERT_EQ(start("pid;sleep:60000"), "");
  expect_ended(replaced, "the replaced core");
  expect_ended(replaced_child, "the replaced core's child");
  ProcessProbe replacement(wait_for_pid(logs, 2));
  EXPECT_TRUE(replacement.running());
}

TEST_F(ProcessSlotTest, RefusedStartLeavesTheCoreRunning) {
  ASSERT_EQ(start("pid;sleep:60000"), "");
  ProcessProbe core(wait_for_pid(logs));
  const std::string before = logs.render_logs();

  std::string copy = test::read_file(SAMPLE_CORE_PATH);
  copy[copy.size() / 2] ^= 1;
  test::write_file(test::data_path("changed-core.exe"), copy);
  const std::string reply = slot.start_core({test::data_path("changed-core.exe"), "x"});
  const std::string changed_digest = file_sha256(test::data_path("changed-core.exe")).value();
  EXPECT_EQ(reply, refusal_text(changed_digest, test::sample_core_digest()));

  EXPECT_TRUE(core.running());
  EXPECT_TRUE(slot.holds_core());
  EXPECT_EQ(logs.render_logs(), before);
}

TEST_F(ProcessSlotTest, NulInTheArgumentFailsCreationAndIsLogged) {
  ASSERT_EQ(start("pid;sleep:60000"), "");
  ProcessProbe earlier(wait_for_pid(logs));
  EXPECT_EQ(start(std::string("a\0b", 3)), "nul byte found in provided data");
  EXPECT_FALSE(earlier.running());
  EXPECT_FALSE(slot.holds_core());
  const std::string body = logs.render_logs();
  EXPECT_TRUE(body.ends_with("nul byte found in provided data\n")) << body;
}

TEST_F(ProcessSlotTest, AVerifiedFileThatIsNoProgramGivesTheSystemsErrorText) {
  test::write_file(test::data_path("not-a-program.exe"), "this is text, not a program\n");
  ProcessSlot text_slot(logs, file_sha256(test::data_path("not-a-program.exe")).value());
  const std::string reply = text_slot.start_core({test::data_path("not-a-program.exe"), "x"});
  EXPECT_TRUE(std::regex_match(reply, std::regex(".+[^ \r\n] \\(os error [0-9]+\\)"))) << reply;
  EXPECT_EQ(logs.render_logs(), reply + "\n");
  EXPECT_FALSE(text_slot.holds_core());
}

TEST_F(ProcessSlotTest, TheCoreReceivesItsArgumentUnchanged) {
  // The script's "arg" step echoes the whole argument in hex; the "note"
  // step after it does nothing and exercises the quoting.
  const std::vector<std::string> tails = {
      "", "two words", "tab\there", "say \"hi\"", "trailing\\", "trail space\\\\",
      "run\\\\\"q", "\"", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
  };
  for (const auto& tail : tails) {
    const std::string arg = "arg;note:" + tail;
    ASSERT_EQ(start(arg), "");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : arg) hex += {digits[c >> 4], digits[c & 15]};
    EXPECT_TRUE(logs_contain("argc=2 arg=" + hex + "\n")) << testing::PrintToString(arg);
  }
}

// A script with a step the sample core does not know runs none of its
// steps: the core names the step and ends with a code of its own.
TEST_F(ProcessSlotTest, TheSampleCoreRefusesAStepItDoesNotKnow) {
  for (const std::string step : {"slep:10", "Err:x", "lines3", "exit 3"}) {
    ASSERT_EQ(start("err:before\n;;" + step + ";err:after\n"), "");
    EXPECT_TRUE(logs_contain("unknown step: " + step + "\n")) << step;
    EXPECT_EQ(logs.render_logs().find("before"), std::string::npos) << step;
  }
#ifndef _WIN32
  const int status = std::system(("'" + std::string(SAMPLE_CORE_PATH) + "' 'pid;slep:10' 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 64);
#endif
}

TEST_F(ProcessSlotTest, OnlyStandardErrorIsCaptured) {
  ASSERT_EQ(start("out:to standard output\n;err:done\n"), "");
  ASSERT_TRUE(logs_contain("done\n"));
  EXPECT_EQ(logs.render_logs(), "done\n");
}

TEST_F(ProcessSlotTest, LastLineWithoutLineFeedIsKeptWhenTheCoreEnds) {
  ASSERT_EQ(start("err:first\nlast"), "");
  EXPECT_TRUE(logs_contain("first\n\nlast\n"));
}

TEST_F(ProcessSlotTest, StopOfACoreThatEndedByItselfEmptiesTheSlot) {
  ASSERT_EQ(start("pid;exit:3"), "");
  ProcessProbe core(wait_for_pid(logs));
  ASSERT_TRUE(eventually([&] { return !core.running(); }));
  EXPECT_TRUE(slot.holds_core());
  EXPECT_EQ(slot.stop_core(), "");
  EXPECT_FALSE(slot.holds_core());
}

TEST_F(ProcessSlotTest, AFailedReaderThreadEndsTheNewCore) {
  ProcessSlot failing(logs, test::sample_core_digest(),
                      [](std::function<void()>) -> os::Result<void> { return os::OsError{8}; });
  const std::string reply = failing.start_core({SAMPLE_CORE_PATH, "sleep:60000"});
  EXPECT_EQ(reply, os::describe_os_error(8));
  EXPECT_FALSE(failing.holds_core());
  EXPECT_EQ(logs.render_logs(), reply + "\n");
}

TEST_F(ProcessSlotTest, ConcurrentStartsLeaveExactlyOneCore) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < 3; ++k) start("pid;sleep:60000");
    });
  for (auto& client : clients) client.join();
  // Twelve cores were started; every one but the last must have ended. A
  // core killed early may not have printed its pid, but an orphan would
  // live on and print it.
  auto running_pids = [&] {
    std::vector<unsigned long> pids;
    const std::string body = logs.render_logs();
    std::regex pattern("pid=([0-9]+)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it)
      if (ProcessProbe(std::stoul((*it)[1])).running()) pids.push_back(std::stoul((*it)[1]));
    return pids;
  };
  ASSERT_TRUE(eventually([&] { return !running_pids().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto survivors = running_pids();
  ASSERT_EQ(survivors.size(), 1u);
  slot.stop_core();
  EXPECT_FALSE(ProcessProbe(survivors[0]).running());
}

TEST_F(ProcessSlotTest, ManyLinesKeepTheNewestHundred) {
  ASSERT_EQ(start("lines:250"), "");
  ASSERT_TRUE(logs_contain("line 250\n"));
  const std::string body = logs.render_logs();
  EXPECT_TRUE(body.starts_with("line 151\n\nline 152\n")) << body.substr(0, 40);
}

}  // namespace
}  // namespace hub
