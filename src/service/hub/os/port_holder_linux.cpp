// Who holds a local TCP port on Linux: the port's sockets in /proc/net/tcp
// and /proc/net/tcp6 give their inodes, and the processes whose
// descriptors in /proc/<pid>/fd are those sockets hold them.
#include "os/os.h"

#include "os/directory_linux.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace hub::os {

namespace {

// The local addresses, as the kernel prints them, whose sockets stand in
// the way of a bind to 127.0.0.1: the loopback address and every address,
// in IPv4 and (for dual-stack sockets) IPv6.
constexpr const char* BLOCKING_ADDRESSES[] = {
    "0100007F", "00000000", "00000000000000000000000000000000", "0000000000000000FFFF00000100007F",
    "0000000000000000FFFF000000000000"};

constexpr char TIME_WAIT_STATE[] = "06";  // held by no process

// The inodes of the sockets bound to `port` on a blocking address in one
// of the kernel's tables.
void collect_inodes(const char* table, std::uint16_t port, std::vector<unsigned long>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  char wanted_port[8];
  std::snprintf(wanted_port, sizeof wanted_port, "%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != wanted_port) continue;
    const std::string address = local.substr(0, colon);
    if (std::find(std::begin(BLOCKING_ADDRESSES), std::end(BLOCKING_ADDRESSES), address) ==
        std::end(BLOCKING_ADDRESSES))
      continue;
    if (state == TIME_WAIT_STATE || inode == 0) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
  }
}

bool holds_one_of(const std::string& pid, const std::vector<std::string>& links) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  Directory fds = open_directory(fd_dir.c_str());
  if (!fds) return false;
  while (const dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string fd_path = fd_dir + "/" + entry->d_name;
    const ssize_t length = readlink(fd_path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
    if (std::find(links.begin(), links.end(), std::string(target, static_cast<std::size_t>(length))) != links.end())
      return true;
  }
  return false;
}

std::string command_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string describe_port_holder(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  collect_inodes("/proc/net/tcp", port, inodes);
  collect_inodes("/proc/net/tcp6", port, inodes);
  std::vector<std::string> links;
  for (unsigned long inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");

  std::string text;
  if (!links.empty()) {
    Directory proc = open_directory("/proc");
    while (proc) {
      const dirent* entry = readdir(proc.get());
      if (!entry) break;
      const std::string pid = entry->d_name;
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      if (!holds_one_of(pid, links)) continue;
      if (!text.empty()) text += ", ";
      const std::string name = command_name(pid);
      text += "process " + pid + " (" + (name.empty() ? "its name unknown" : name) + ")";
    }
  }
  return text.empty() ? "no process this service can see" : text;
}

}  // namespace hub::os
