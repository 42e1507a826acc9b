// The Linux host as a process: its end on SIGTERM and SIGINT (with its
// core's), its readiness notice and its failure when the port is taken.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "http_client.h"
#include "supervision_helpers.h"
#include "test_paths.h"
#include "process_probe.h"

namespace hub::test {
namespace {

struct Started {
  pid_t pid;
  std::string log;
};

// The service started with `environment` added and, when given, this soft
// limit of open descriptors (the hard one unchanged).
Started start_service(const std::vector<std::string>& environment = {},
                      std::optional<rlim_t> soft_descriptor_limit = std::nullopt) {
  static int counter = 0;
  Started started{-1, std::string(TEST_DATA_DIR) + "/host-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter++) + ".log"};
  started.pid = fork();
  if (started.pid == 0) {
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    rlimit limit{};
    if (soft_descriptor_limit && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = *soft_descriptor_limit;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int out = open(started.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execl(SERVICE_PATH, SERVICE_PATH, "ignored", "arguments", nullptr);
    _exit(127);
  }
  return started;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The number the core logged as "<key>=N", once the service's logs show it.
unsigned long logged_id(const std::string& key) {
  unsigned long id = 0;
  eventually([&] {
    std::smatch match;
    const std::string logs = http_request({"GET", "/logs", {}, std::nullopt, HttpVersion::http11}).body;
    if (!std::regex_search(logs, match, std::regex(key + "=([0-9]+)"))) return false;
    id = std::stoul(match[1]);
    return true;
  });
  return id;
}

// The end of the service ends its core and what the core started; the
// exit code stays 0.
TEST(LinuxHost, SigtermEndsTheCoreAndItsChildThenTheServiceWithZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    Started service = start_service();
    ASSERT_TRUE(eventually([] { return RawConnection::can_connect(); }));
    auto started = http_request({"POST", "/start", {},
                                 "{\"path\":\"" + std::string(SAMPLE_CORE_PATH) +
                                     "\",\"arg\":\"pid;child:60000;sleep:60000\"}",
                                 HttpVersion::http11});
    ASSERT_EQ(started.body, "");
    ProcessProbe core(logged_id("pid"));
    ProcessProbe child(logged_id("child"));
    ASSERT_TRUE(core.running());
    ASSERT_TRUE(child.running());

    kill(service.pid, signal_number);
    EXPECT_EQ(wait_exit(service.pid), 0) << "signal " << signal_number;
    EXPECT_FALSE(core.running()) << "the core outlives the service (signal " << signal_number << ")";
    // The child is reaped by whoever adopted it, a moment after its end.
    EXPECT_TRUE(eventually([&] { return !child.running(); }))
        << "the core's child outlives the service (signal " << signal_number << ")";
    core.end();
    child.end();
  }
}

// "Max open files" of /proc/PID/limits: soft and hard, as written there.
std::string descriptor_limits(pid_t pid) {
  std::smatch match;
  const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(limits, match, std::regex("Max open files +([0-9a-z]+) +([0-9a-z]+)"))) return "?";
  return std::string(match[1]) + " " + std::string(match[2]);
}

// The service raises its own soft limit of descriptors for its
// connections; the core gets the limits the service was started with.
TEST(LinuxHost, TheCoreGetsTheDescriptorLimitsTheServiceStartedWith) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room below it";
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  Started service = start_service({}, 256);
  ASSERT_TRUE(eventually([] { return RawConnection::can_connect(); }));
  EXPECT_EQ(descriptor_limits(service.pid), hard + " " + hard) << "the service kept its starting limit";
  auto started = http_request({"POST", "/start", {},
                               "{\"path\":\"" + std::string(SAMPLE_CORE_PATH) + "\",\"arg\":\"pid;sleep:60000\"}",
                               HttpVersion::http11});
  ASSERT_EQ(started.body, "");
  ProcessProbe core(logged_id("pid"));
  EXPECT_EQ(descriptor_limits(static_cast<pid_t>(logged_id("pid"))), "256 " + hard);
  kill(service.pid, SIGTERM);
  EXPECT_EQ(wait_exit(service.pid), 0);
  core.end();
}

TEST(LinuxHost, ReportsReadyThenFailsWhenThePortIsTaken) {
  // Another program holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // past TIME_WAIT left by earlier tests; a listener still excludes others
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  const std::string notify_path = std::string(TEST_DATA_DIR) + "/notify-" + std::to_string(getpid());
  unlink(notify_path.c_str());
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  std::strncpy(unix_address.sun_path, notify_path.c_str(), sizeof unix_address.sun_path - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);

  Started service = start_service({"NOTIFY_SOCKET=" + notify_path});
  EXPECT_NE(wait_exit(service.pid), 0);
  char message[64] = {};
  EXPECT_EQ(recv(notify, message, sizeof message - 1, MSG_DONTWAIT), 7);
  EXPECT_STREQ(message, "READY=1");
  const std::string log = read_file(service.log);
  EXPECT_EQ(log,
            "error binding to 127.0.0.1:47890: error creating server listener: Address already in use (os error 98)\n");
  close(notify);
  close(holder);
  unlink(notify_path.c_str());
}

}  // namespace
}  // namespace hub::test

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
