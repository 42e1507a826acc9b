// Who holds a local TCP port on Windows: the owning process ids that
// GetExtendedTcpTable gives for the port's sockets, with their image names.
#include "os/win32_layer.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <algorithm>
#include <vector>

namespace hub::os {

namespace {

// The IPv4 TCP table with owning process ids, every state.
Result<std::vector<std::byte>> owner_table() {
  std::vector<std::byte> table;
  DWORD size = 0;
  // The table can grow between the size query and the read: ask again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                             TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return OsError{status};
  }
  return OsError{ERROR_INSUFFICIENT_BUFFER};
}

// The image's file name, or "" when the process cannot be opened.
std::string image_name(DWORD pid) {
  Handle process = win32::own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(win32::native(process), 0, path.data(), &length)) return {};
  path.resize(length);
  const auto slash = path.find_last_of(L"\\/");
  return win32::to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// A socket in the table whose owner the system does not say.
constexpr char UNNAMED_HOLDER[] = "a process the system does not name";

}  // namespace

std::string describe_port_holder(std::uint16_t port) {
  auto table = owner_table();
  std::vector<DWORD> owners;
  if (table && table->size() >= sizeof(DWORD)) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // Only a socket bound to this port on the loopback address or on
      // every address stands in the way of a bind to 127.0.0.1.
      const bool local = row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY);
      if (!local || ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;  // no process holds it
      if (std::find(owners.begin(), owners.end(), row.dwOwningPid) == owners.end())
        owners.push_back(row.dwOwningPid);
    }
  }
  std::string text;
  for (DWORD pid : owners) {
    if (!text.empty()) text += ", ";
    // Wine's table names no owner (0, which no process of a socket has).
    if (pid == 0) {
      text += UNNAMED_HOLDER;
      continue;
    }
    const std::string name = image_name(pid);
    text += "process " + std::to_string(pid) + " (" + (name.empty() ? "its image unknown" : name) + ")";
  }
  return text.empty() ? "no process this service can see" : text;
}

}  // namespace hub::os
