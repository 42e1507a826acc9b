// Files that are not regular files, made fresh for a test (POSIX only): a
// FIFO and a bound Unix-domain socket at a given path.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace hub::test {

// A FIFO at `path`, whatever was there removed first; false when it could
// not be made.
inline bool make_fifo(const std::string& path) {
  unlink(path.c_str());
  return mkfifo(path.c_str(), 0600) == 0;
}

// A Unix-domain socket bound and listening at `path` (whatever was there
// removed first), closed when this goes.
class BoundUnixSocket {
 public:
  explicit BoundUnixSocket(const std::string& path) {
    unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0)
      bound_ = true;
  }
  ~BoundUnixSocket() {
    if (fd_ >= 0) close(fd_);
  }
  BoundUnixSocket(const BoundUnixSocket&) = delete;
  BoundUnixSocket& operator=(const BoundUnixSocket&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace hub::test
