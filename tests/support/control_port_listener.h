// The listening socket on 127.0.0.1:47890, read from the system's socket
// table (Linux), without connecting to the port.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace hub::test {

// The inode of the socket listening on 127.0.0.1:47890, empty when none.
inline std::string control_port_listener_inode() {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (local == "0100007F:BB12" && state == "0A") inode = node;  // 127.0.0.1:47890, LISTEN
  }
  return inode;
}

}  // namespace hub::test
