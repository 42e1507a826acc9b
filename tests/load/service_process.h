// The Linux build of the service as a child process of the load run, and
// what /proc says about it: memory, descriptors, threads, its children.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hub::load {

struct ServiceOptions {
  // The soft RLIMIT_NOFILE the service starts with; empty: the run's own.
  std::optional<rlim_t> open_files_soft_limit;
  // The hard one; empty: the run's own.
  std::optional<rlim_t> open_files_hard_limit;
  // RLIMIT_AS, soft and hard, that the service (and so its cores) start with.
  std::optional<rlim_t> address_space_limit;
};

// What one look at /proc/<pid> saw.
struct Usage {
  long rss_kib = 0;      // VmRSS
  long descriptors = 0;  // entries of /proc/<pid>/fd
  long threads = 0;
};

struct ChildProcess {
  pid_t pid = 0;
  char state = '?';  // as in /proc/<pid>/stat: R, S, Z, ...
  std::string exe;   // the program it runs; empty for a zombie
};

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess();  // ends the service if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the service and waits until it accepts connections.
  bool start(const ServiceOptions& options = {});
  // SIGTERM, then the exit status (128 + signal for a signal); -1 if none ran.
  int stop();
  // False once the process has ended; the first look that sees the end
  // keeps its status in exit_status().
  bool alive();
  std::optional<int> exit_status() const { return exit_status_; }

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_; }

  Usage usage() const;
  // Sockets among its descriptors other than the listener: the connections
  // it still holds.
  long connections() const;
  // The soft limit on open files, as /proc/<pid>/limits shows it.
  std::optional<long> open_files_soft_limit() const;
  std::vector<ChildProcess> children() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::string log_;
};

// One of the service's children runs the sample core and has not ended.
bool is_live_core(const ChildProcess& child);

// Whether a process of this id exists and is not a zombie.
bool process_running(pid_t pid);

// The descriptors this process (the load run) has open.
long own_descriptor_count();

}  // namespace hub::load
