/*
 * Builds a Unix datagram address from the environment and sends one fixed message to it, returning
 * silently at the first step that fails.
 */
#include "linux/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace linux_host {

void report_ready() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  std::string_view path(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, so that a pathname keeps a terminating zero from the zeroed address.
  if (path.empty() || path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static constexpr std::string_view ready = "READY=1";
  // The length covers only the bytes used, because in an abstract name trailing zeros would count
  // as part of the name.
  sendto(fd, ready.data(), ready.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  close(fd);
}

}  // namespace linux_host
