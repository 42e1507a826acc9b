/*
 * Forks and execs the service, then observes it from outside through waitpid and /proc. start()
 * returns true only when the new process itself holds the listening socket, and the readers of
 * usage, connections, limits and children then look up /proc by the same pid_. alive() and stop()
 * share exit_status_: whichever reaps the child stores its status there, since the kernel hands it
 * out once. A /proc entry can vanish between two reads, so the helpers return a fallback value
 * instead of failing.
 */
#include "service_process.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "control_port_listener.h"
#include "test_paths.h"

namespace hub::load {

namespace {

// Gives -1 when the folder can't be opened, for instance because the process is gone, so that 0
// still means an empty folder.
long count_entries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// The colon in the match keeps a name from matching a longer one. The rest of the line keeps its
// leading blanks and unit, which strtol copes with: "VmRSS:   5120 kB" ends up as 5120.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

long leading_number(const std::string& text) {
  return text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
}

// The state and parent of a process, from /proc/<pid>/stat. The command
// name in parentheses may hold spaces; the fields after its last ')' do not.
bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  // A process that doesn't exist gives empty text, which ends here.
  if (close == std::string::npos) return false;
  // From "42 (a b) S 7 ..." this leaves " S 7 ...", so state becomes S and parent 7.
  std::istringstream rest(text.substr(close + 1));
  rest >> state >> parent;
  return static_cast<bool>(rest);
}

// Whether the listening socket on 127.0.0.1:47890 is one of `pid`'s
// descriptors: its inode, from /proc/net/tcp, among /proc/<pid>/fd.
bool owns_listener(pid_t pid) {
  const std::string inode = test::control_port_listener_inode();
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the length has to come from n. The entries "." and
    // ".." are no links and fail with -1.
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) found = true;
  }
  closedir(dir);
  return found;
}

}  // namespace

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && alive()) stop();
}

bool ServiceProcess::start(const ServiceOptions& options) {
  static int counter = 0;
  log_ = std::string(TEST_DATA_DIR) + "/load-service-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + ".log";
  // alive() reports false while a status is stored, so one left from an earlier run would make the
  // new process look dead.
  exit_status_.reset();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // A load run that dies takes its service with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (options.open_files_soft_limit || options.open_files_hard_limit) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      if (options.open_files_hard_limit) limit.rlim_max = *options.open_files_hard_limit;
      if (options.open_files_soft_limit) limit.rlim_cur = *options.open_files_soft_limit;
      // setrlimit refuses a soft limit above the hard one. With only a hard limit of 256 given and
      // a soft one of 1024 inherited, the soft one drops to 256.
      limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // The run's own sockets stay with the run.
    close_range(3, ~0U, 0);
    execl(SERVICE_PATH, SERVICE_PATH, nullptr);
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent by fork.
    _exit(127);
  }
  // Ready once the listener on the port is this process's own: with the
  // port taken by another program, the new one ends with a bind error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ends the wait at once when exec or the bind failed, instead of using up the ten seconds.
    if (!alive()) return false;
    if (owns_listener(pid_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a timeout the process is still running; stop() or the destructor ends it.
  return false;
}

int ServiceProcess::stop() {
  if (pid_ <= 0) return -1;
  // alive() also reaps a child that ended by itself, so no signal goes to an id the system may
  // have given to another process. A repeated stop() returns the stored status.
  if (alive()) {
    kill(pid_, SIGTERM);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_)
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_status_.value_or(-1);
}

bool ServiceProcess::alive() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  const pid_t seen = waitpid(pid_, &status, WNOHANG);
  if (seen == 0) return true;
  // A child killed by SIGKILL (9) gives 137. If waitpid itself fails, -1 is stored and the process
  // counts as ended from then on.
  exit_status_ = seen == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : -1;
  return false;
}

Usage ServiceProcess::usage() const {
  Usage usage;
  usage.rss_kib = leading_number(status_field(pid_, "VmRSS"));
  usage.threads = leading_number(status_field(pid_, "Threads"));
  usage.descriptors = count_entries("/proc/" + std::to_string(pid_) + "/fd");
  return usage;
}

long ServiceProcess::connections() const {
  const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  long sockets = 0;
  while (dirent* entry = readdir(dir)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++sockets;
  }
  closedir(dir);
  // One socket is the listener: four sockets mean three connections.
  return sockets - 1;
}

std::optional<long> ServiceProcess::open_files_soft_limit() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The first column after the name is the soft limit, the second the hard one.
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft;
    fields >> soft;
    if (soft == "unlimited") return std::numeric_limits<long>::max();
    return std::strtol(soft.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

std::vector<ChildProcess> ServiceProcess::children() const {
  std::vector<ChildProcess> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that aren't wholly a number, such as "self", where end stops at the first
    // letter.
    if (*end != '\0' || pid <= 0) continue;
    char state = '?';
    pid_t parent = 0;
    // Only direct children match; a core's own child has the core as its parent.
    if (!read_stat(static_cast<pid_t>(pid), state, parent) || parent != pid_) continue;
    ChildProcess child{static_cast<pid_t>(pid), state, {}};
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) child.exe.assign(target, static_cast<std::size_t>(n));
    found.push_back(child);
  }
  closedir(proc);
  return found;
}

// The kernel gives the resolved path of the program, so SAMPLE_CORE_PATH must be free of symbolic
// links to match. A child that has forked but not yet called exec still shows the service's
// program and doesn't count.
bool is_live_core(const ChildProcess& child) {
  return child.state != 'Z' && child.state != 'X' && child.exe == SAMPLE_CORE_PATH;
}

// A zombie keeps its /proc entry until its parent reaps it, so the entry alone doesn't prove that
// the process runs.
bool process_running(pid_t pid) {
  char state = '?';
  pid_t parent = 0;
  return read_stat(pid, state, parent) && state != 'Z' && state != 'X';
}

long own_descriptor_count() { return count_entries("/proc/self/fd") - 1; }  // less the one reading it

}  // namespace hub::load
