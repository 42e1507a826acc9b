// Cores that misbehave: one that exits at once, one that floods standard
// error while logs is read in a loop, one that writes 50 MB without a line
// feed, one whose line outgrows the memory the service may have, ones whose
// children hold standard error open, and start and stop from many clients
// at once. Afterwards at most one core of ours runs, the
// slot holds that one, the service's descriptors and threads are back, and
// logs holds only whole lines that a core wrote.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "load_fixture.h"
#include "test_paths.h"

namespace hub::load {
namespace {

// The body of a logs reply split into its entries; empty when the body is
// not entries of one line each, joined by one line feed.
std::optional<std::vector<std::string>> log_entries(const std::string& body) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    entries.push_back(body.substr(at, end - at));
    at = end + 1;
    if (at == body.size()) break;
    if (body[at] != '\n') return std::nullopt;
    ++at;
  }
  return entries;
}

// The entries that are not whole lines a core wrote, as `whole` judges them
// (lines of an instrumented core's sanitizer runtime aside).
std::vector<std::string> torn_entries(const std::string& body, const std::function<bool(const std::string&)>& whole) {
  const auto entries = log_entries(body);
  if (!entries) return {"(not a logs body)"};
  std::vector<std::string> torn;
  for (const auto& entry : *entries)
    if (!whole(entry) && !sanitizer_line(entry)) torn.push_back(entry.substr(0, 80));
  return torn;
}

Http1Reply start(std::string_view script) {
  return http1_exchange(http1_post("/start", start_body(SAMPLE_CORE_PATH, script), false));
}

Http1Reply stop() { return http1_exchange(http1_post("/stop", "", false)); }

// Processes anywhere that run this build's sample core and have not ended:
// the service's cores and the children those started.
std::vector<pid_t> sample_cores() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == SAMPLE_CORE_PATH && process_running(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

std::size_t sample_cores_running() { return sample_cores().size(); }

// Ends every process running this build's sample core and waits until none
// is left.
bool end_sample_cores() {
  for (const pid_t pid : sample_cores()) kill(pid, SIGKILL);
  return within(std::chrono::seconds(10), [] { return sample_cores_running() == 0; });
}

class CoreFaults : public ServiceLoadTest {
 protected:
  std::size_t live_cores() const {
    std::size_t count = 0;
    for (const auto& child : service_.children()) count += is_live_core(child);
    return count;
  }

  // After a stop no child of the service is left, running or not: the slot
  // held the one that ran, and every earlier one was waited for.
  void expect_stop_empties() {
    const auto reply = stop();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return service_.children().empty(); }))
        << service_.children().size() << " children of the service left after stop";
  }
};

TEST_F(CoreFaults, CoresThatExitAtOnce) {
  const std::array<const char*, 3> scripts = {"exit:3", "err:bye\n;exit:0", ""};
  expect_no_growth(2, [&] {
    for (std::size_t i = 0; i < scale().exiting_cores / 2; ++i) {
      const auto reply = start(scripts[i % scripts.size()]);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "");
      figures().faults_tried += 1;
      figures().requests_answered += reply.status == 200;
    }
    // The last one is still the slot's record until a stop waits for it.
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return live_cores() == 0; }));
    EXPECT_LE(service_.children().size(), 1u);
    expect_stop_empties();
  }, 1024);
  EXPECT_EQ(torn_entries(read_logs(), [](const std::string& entry) { return entry == "bye"; }),
            std::vector<std::string>{});
}

// A script that writes about `bytes` of "line N" lines in runs of 100,000,
// then `last`.
std::string flood_script(std::size_t bytes, const std::string& last) {
  constexpr std::size_t RUN_BYTES = 1'188'895;  // "line 1\n" .. "line 100000\n"
  std::string script;
  for (std::size_t written = 0; written < bytes; written += RUN_BYTES) script += "lines:100000;";
  return script + "err:" + last + "\n";
}

// An entry of the flood: "line N" for N in 1..100000, or a last line.
bool flood_line(const std::string& entry) {
  static const std::regex line("line ([1-9][0-9]{0,4}|100000)|flood [0-9]+ done");
  return std::regex_match(entry, line);
}

TEST_F(CoreFaults, StandardErrorFloodWhileLogsIsRead) {
  Prober prober;
  int round = 0;
  expect_no_growth(2, [&] {
    const std::string last = "flood " + std::to_string(round++) + " done";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(start(flood_script(scale().flood_bytes / 2, last)).status, 200);
    figures().faults_tried += 1;

    // Two readers, HTTP/1.1 keep-alive and HTTP/2, until the last line shows.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0}, failures{0};
    std::mutex torn_mutex;
    std::vector<std::string> torn;
    auto reader = [&](bool over_h2) {
      Socket socket;
      std::string pending;
      h2::Client client;
      if (over_h2) client.open();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!done && std::chrono::steady_clock::now() < give_up) {
        std::string body;
        int status = 0;
        if (over_h2) {
          const auto reply = client.exchange("GET", "/logs");
          status = reply.status;
          body = reply.body;
        } else {
          socket.send(http1_get("/logs"));
          const auto reply = read_http1_reply(socket, pending);
          status = reply.status;
          body = reply.body;
        }
        if (status != 200) {
          ++failures;
          return;
        }
        ++reads;
        auto found = torn_entries(body, flood_line);
        if (!found.empty()) {
          std::lock_guard lock(torn_mutex);
          torn.insert(torn.end(), found.begin(), found.end());
        }
        if (body.ends_with(last + "\n")) done = true;
      }
    };
    std::thread http1_reader(reader, false), http2_reader(reader, true);
    http1_reader.join();
    http2_reader.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    figures().requests_answered += reads;
    figures().requests_unanswered += failures;
    std::cout << "[ figures  ] flood of " << (scale().flood_bytes / 2 >> 20) << " MiB in " << seconds << " s ("
              << static_cast<long>((scale().flood_bytes / 2 >> 20) / seconds) << " MiB/s), logs read " << reads
              << " times meanwhile" << std::endl;
    EXPECT_TRUE(done) << "the flood's last line never showed";
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(torn, std::vector<std::string>{});

    // The newest hundred lines, in order.
    const auto entries = log_entries(read_logs());
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 100u);
    EXPECT_EQ(entries->back(), last);
    EXPECT_EQ(entries->front(), "line 99902");
    expect_stop_empties();
  }, 4 * 1024);
  EXPECT_EQ(prober.stop(), 0u);
}

// A core that writes hundreds of megabytes without a line end: the line is
// cut at the line limit with the marker, the rest of it never stored, and
// the line after it kept.
TEST_F(CoreFaults, AnEndlessLineIsCutAtTheLimitAndTheNextKept) {
  constexpr std::size_t LINE_LIMIT = 64 * 1024;  // the service's log line limit
  constexpr char CUT_MARKER[] = " [line cut at 64 KiB]";
  constexpr long GROWTH_LIMIT_KIB = 64 * 1024;
  const std::size_t size = scale().unterminated_bytes;
  Prober prober;
  const long at_rest = settled_usage().rss_kib;
  long peak_rss = at_rest;
  for (std::size_t round = 0; round < scale().unterminated_rounds && !HasFailure(); ++round) {
    const std::string next = "the line after, round " + std::to_string(round);
    ASSERT_EQ(start("stream:" + std::to_string(size) + ";err:\n" + next + "\n;sleep:60000").status, 200);
    figures().faults_tried += 1;
    std::string body;
    EXPECT_TRUE(within(std::chrono::seconds(180), [&] {
      peak_rss = std::max(peak_rss, service_.usage().rss_kib);
      body = read_logs();
      return body.find(next) != std::string::npos;
    })) << "the line after the endless one";
    peak_rss = std::max(peak_rss, service_.usage().rss_kib);
    const auto entries = log_entries(body);
    ASSERT_TRUE(entries.has_value());
    ASSERT_GE(entries->size(), 2u);
    EXPECT_EQ(entries->back(), next);
    const std::string& cut = (*entries)[entries->size() - 2];
    EXPECT_EQ(cut, std::string(LINE_LIMIT, 'x') + CUT_MARKER);
    expect_stop_empties();
  }
  std::cout << "[ figures  ] a line of " << (size >> 20) << " MiB: VmRSS " << at_rest << " KiB at rest, peak "
            << peak_rss << " KiB" << std::endl;
  EXPECT_LT(peak_rss - at_rest, GROWTH_LIMIT_KIB);
  EXPECT_EQ(prober.stop(), 0u);
}

// Cores that each start a child sharing their standard error: every start
// ends the earlier core with its child, so at most one core and one child
// run at any time, and the log readers end with them (before, each child
// outlived its core, kept its pipe and its reader thread). The children
// left by a failed check are ended when the case ends.
TEST_F(CoreFaults, ChildrenEndWithTheirCores) {
  const std::string child = "child:600000";
  struct EndChildren {
    ~EndChildren() { end_sample_cores(); }
  } end_children;
  const std::size_t cores = scale().child_holding_cores / 2;
  std::size_t started = 0;  // numbers the cores' lines over both rounds
  // The core's line comes after its child has started.
  auto await_line = [](const std::string& line) {
    return within(std::chrono::seconds(30), [&] {
      const auto entries = log_entries(read_logs());
      return entries && std::find(entries->begin(), entries->end(), line) != entries->end();
    });
  };
  expect_no_growth(2, [&] {
    long threads_peak = 0, descriptors_peak = 0;
    for (std::size_t i = 0; i < cores; ++i) {
      const std::string line = "core " + std::to_string(started++);
      const auto reply = start(child + ";err:" + line + "\n;sleep:600000");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "");
      figures().faults_tried += 1;
      ASSERT_TRUE(await_line(line)) << line << " did not show";
      EXPECT_LE(live_cores(), 1u);
      EXPECT_TRUE(within(std::chrono::seconds(5), [] { return sample_cores_running() <= 2; }))
          << sample_cores_running() << " sample cores run: the replaced cores' children are left";
      threads_peak = std::max(threads_peak, service_.usage().threads);
      descriptors_peak = std::max(descriptors_peak, service_.usage().descriptors);
    }
    std::cout << "[ figures  ] cores with a child each, one at a time: " << threads_peak << " threads, "
              << descriptors_peak << " descriptors" << std::endl;
    // One that exits at once and leaves its child behind: the child is
    // still in the core's group, and stop ends it.
    const std::string line = "core " + std::to_string(started++);
    ASSERT_EQ(start(child + ";err:" + line + "\n;exit:0").status, 200);
    figures().faults_tried += 1;
    ASSERT_TRUE(await_line(line)) << line << " did not show";
    expect_stop_empties();
    EXPECT_TRUE(within(std::chrono::seconds(10), [] { return sample_cores_running() == 0; }))
        << sample_cores_running() << " children of the cores left after stop";
    // With the children gone, each reader ends and closes its pipe.
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return service_.usage().descriptors <= before_.descriptors; }))
        << "log readers still hold pipes";
  }, 1024);
  static const std::regex line("core [0-9]+|child=[0-9]+");
  EXPECT_EQ(torn_entries(read_logs(), [](const std::string& entry) { return std::regex_match(entry, line); }),
            std::vector<std::string>{});
}

struct RaceCounts {
  std::atomic<std::uint64_t> answered{0}, wrong{0};
};

// `clients` clients, half over HTTP/1.1 keep-alive and half over HTTP/2,
// each sending start (three times in five) or stop, one after another,
// until `time` has passed. Every reply must be 200 with an empty body.
void race(std::chrono::steady_clock::duration time, std::size_t clients, RaceCounts& counts) {
  constexpr std::uint64_t MAX_REQUESTS_PER_CLIENT = 100'000;
  const std::string script = "pid;lines:3;sleep:600000";
  const auto deadline = std::chrono::steady_clock::now() + time;
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(c));
      Socket socket;
      std::string pending;
      h2::Client client;
      const bool over_h2 = c % 2 == 1;
      if (over_h2) client.open();
      for (std::uint64_t n = 0; n < MAX_REQUESTS_PER_CLIENT && std::chrono::steady_clock::now() < deadline; ++n) {
        const bool starting = random() % 5 < 3;
        const std::string body = starting ? start_body(SAMPLE_CORE_PATH, script) : "";
        const char* path = starting ? "/start" : "/stop";
        int status = 0;
        std::string text = "?";
        if (over_h2) {
          const auto reply = client.exchange("POST", path, body);
          status = reply.status;
          text = reply.body;
        } else {
          socket.send(http1_post(path, body));
          const auto reply = read_http1_reply(socket, pending);
          status = reply.status;
          text = reply.body;
        }
        ++(status == 200 && text.empty() ? counts.answered : counts.wrong);
        if (status == 0) return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST_F(CoreFaults, StartAndStopFromManyClientsAtOnce) {
  RaceCounts counts;
  expect_no_growth(2, [&] {
    race(scale().race_time / 2, scale().racing_clients, counts);
    const auto children = service_.children();
    std::size_t live = 0;
    for (const auto& child : children) live += is_live_core(child);
    EXPECT_LE(live, 1u) << "cores of ours running at once";
    EXPECT_EQ(children.size(), live) << "children of the service that were never waited for";
    expect_stop_empties();
    EXPECT_EQ(sample_cores_running(), 0u) << "a core runs outside the slot";
  }, 2 * 1024);
  figures().requests_answered += counts.answered;
  std::cout << "[ figures  ] " << scale().racing_clients << " clients: " << counts.answered
            << " starts and stops answered, " << counts.wrong << " wrong" << std::endl;
  EXPECT_EQ(counts.wrong, 0u);
  EXPECT_GT(counts.answered, 0u);
  // Threads: the blocking pool keeps every thread it made, about one for
  // each action that ran at once (a few more when an action came while a
  // thread was between tasks), and no more than that.
  EXPECT_LE(service_.usage().threads, before_.threads + 2 * static_cast<long>(scale().racing_clients));
  static const std::regex line("pid=[0-9]+|line [123]");
  EXPECT_EQ(torn_entries(read_logs(), [](const std::string& entry) { return std::regex_match(entry, line); }),
            std::vector<std::string>{});
}

// The blocking pool makes a thread whenever an action finds none idle and
// keeps it for the life of the process: after a burst of start and stop
// from 16 clients the service holds some twenty threads (thread handles, on
// Windows) that nothing will use again; clients whose actions are slow
// (starts of large files, stops of cores slow to die) can take it up to
// its limit of 512. Disabled until the pool lets
// a thread go after a while idle; run it with
// --gtest_also_run_disabled_tests.
TEST_F(CoreFaults, DISABLED_BlockingThreadsEndOnceIdle) {
  RaceCounts counts;
  race(std::chrono::seconds(2), scale().racing_clients, counts);
  expect_stop_empties();
  const long busy = service_.usage().threads;
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return service_.usage().threads <= before_.threads; }))
      << "threads " << before_.threads << " before the burst, " << busy << " after it, "
      << service_.usage().threads << " after 30 s idle";
}

// The service under a 1.5 GiB address-space limit, as on a small machine.
class CoreFaultsShortOfMemory : public CoreFaults {
 protected:
  // Skipped before the service starts: under the limit an instrumented
  // service fails to map its shadow memory, which counts as a report.
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    CoreFaults::SetUp();
  }

  ServiceOptions service_options() const override {
    ServiceOptions options;
    options.address_space_limit = rlim_t{3} << 29;
    return options;
  }
};

TEST_F(CoreFaultsShortOfMemory, ALineLongerThanMemoryIsDroppedAndTheNextKept) {
  // 2 GB without a line end, in steps the core itself can allocate: the
  // line being built outgrows what the service may allocate.
  std::string script;
  for (int i = 0; i < 20; ++i) script += "bytes:100000000;";
  script += "err:\nafter the long line\n;sleep:60000";
  ASSERT_EQ(start(script).status, 200);
  EXPECT_TRUE(within(std::chrono::seconds(120), [&] {
    return read_logs().find("after the long line") != std::string::npos;
  })) << "the line after the dropped one";
  EXPECT_TRUE(service_.alive()) << "exit status " << service_.exit_status().value_or(-1);
  EXPECT_EQ(http1_exchange(http1_post("/stop", "", false)).status, 200);
  const std::string logs = read_logs();
  EXPECT_LT(logs.size(), 100000u) << "the long line was not dropped";
}

}  // namespace
}  // namespace hub::load
