#include "service_under_test.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>

#include "control_port_listener.h"
#include "http_client.h"
#include "supervision_helpers.h"
#include "test_paths.h"

namespace hub::test {

namespace {

pid_t service_pid = -1;

std::string environment(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

// Whether something listens on 127.0.0.1:47890. Not by connecting: a
// connection attempt while nobody listens can pick 47890 as its own port
// and connect to itself, and the TIME_WAIT it leaves would keep the
// service from binding for a minute.
bool listener_present() { return !control_port_listener_inode().empty(); }

}  // namespace

bool ServiceUnderTest::external() { return environment("VELTRIN_EXTERNAL_SERVICE") == "1"; }
bool ServiceUnderTest::windows() { return !environment("VELTRIN_WINDOWS_SAMPLE_CORE").empty(); }

std::string ServiceUnderTest::local_file(const std::string& name) { return std::string(TEST_DATA_DIR) + "/" + name; }

std::string ServiceUnderTest::service_path_of(const std::string& local_path) {
  if (!windows()) return local_path;
  std::string path = "Z:" + local_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Under Wine, VELTRIN_WINDOWS_SAMPLE_CORE is the local path of the Windows
// build's sample core.
std::string ServiceUnderTest::sample_core() {
  return windows() ? service_path_of(environment("VELTRIN_WINDOWS_SAMPLE_CORE")) : std::string(SAMPLE_CORE_PATH);
}

std::string ServiceUnderTest::expected_digest() {
  return file_sha256(windows() ? environment("VELTRIN_WINDOWS_SAMPLE_CORE") : std::string(SAMPLE_CORE_PATH)).value();
}

void ServiceUnderTest::start() {
  if (!external()) {
    service_pid = fork();
    if (service_pid == 0) {
      // Two workers, so that the tests can block more actions than there are.
      setenv("VELTRIN_WORKER_THREADS", "2", 1);
      const std::string log = local_file("service.log");
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execl(SERVICE_PATH, SERVICE_PATH, nullptr);
      _exit(127);
    }
  }
  if (!eventually(listener_present) || !RawConnection::can_connect())
    throw std::runtime_error("the service does not accept connections on 127.0.0.1:47890");
}

void ServiceUnderTest::stop() {
  if (service_pid > 0) {
    kill(service_pid, SIGTERM);
    int status;
    waitpid(service_pid, &status, 0);
    service_pid = -1;
  }
}

}  // namespace hub::test
