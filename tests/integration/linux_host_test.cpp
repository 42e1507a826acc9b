// The Linux host as a process: its end on SIGTERM, its readiness notice and
// its failure when the port is taken.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>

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

Started start_service(const std::vector<std::string>& environment = {}) {
  static int counter = 0;
  Started started{-1, std::string(TEST_DATA_DIR) + "/host-" + std::to_string(getpid()) + "-" +
                          std::to_string(counter++) + ".log"};
  started.pid = fork();
  if (started.pid == 0) {
    for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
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

TEST(LinuxHost, SigtermEndsTheServiceWithZeroAndTheCoreLivesOn) {
  Started service = start_service();
  ASSERT_TRUE(eventually([] { return RawConnection::can_connect(); }));
  auto started = http_request({"POST", "/start", {},
                               "{\"path\":\"" + std::string(SAMPLE_CORE_PATH) + "\",\"arg\":\"pid;sleep:60000\"}",
                               HttpVersion::http11});
  ASSERT_EQ(started.body, "");
  unsigned long core_pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::smatch match;
    std::string logs = http_request({"GET", "/logs", {}, std::nullopt, HttpVersion::http11}).body;
    if (!std::regex_search(logs, match, std::regex("pid=([0-9]+)"))) return false;
    core_pid = std::stoul(match[1]);
    return true;
  }));

  kill(service.pid, SIGTERM);
  EXPECT_EQ(wait_exit(service.pid), 0);
  ProcessProbe core(core_pid);
  EXPECT_TRUE(core.running()) << "the core outlives the service";

  // A new service starts with an empty slot: its stop leaves that core alone.
  Started again = start_service();
  ASSERT_TRUE(eventually([] { return RawConnection::can_connect(); }));
  EXPECT_EQ(http_request({"POST", "/stop", {}, std::nullopt, HttpVersion::http11}).status, 200);
  EXPECT_TRUE(core.running());
  EXPECT_EQ(http_request({"GET", "/ping", {}, std::nullopt, HttpVersion::http11}).status, 200);
  kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again.pid), 0);
  kill(static_cast<pid_t>(core_pid), SIGKILL);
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
