// The access ACL as the kernel stores it: a version word, then entries of
// a tag, a permission and an id, all little-endian.
#include "os/access_acl_linux.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hub::os {

namespace {

constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t ENTRY_SIZE = 8;

enum AclTag : std::uint16_t {
  USER_OBJ = 0x01,
  USER = 0x02,
  GROUP_OBJ = 0x04,
  GROUP = 0x08,
  MASK = 0x10,
  OTHER = 0x20,
};

std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// An ACL of at most this many entries is read; a longer one counts as private.
constexpr std::size_t MAX_ENTRIES = 64;

}  // namespace

bool access_acl_grants_everyone(int fd, unsigned permission) {
  // The attribute of an O_PATH descriptor is read through its /proc link,
  // which leads to the file itself.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<unsigned char, HEADER_SIZE + MAX_ENTRIES * ENTRY_SIZE> acl;
  const ssize_t size = getxattr(link.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (size < 0) return errno == ENODATA || errno == ENOTSUP;
  const auto length = static_cast<std::size_t>(size);
  if (length < HEADER_SIZE || (length - HEADER_SIZE) % ENTRY_SIZE != 0) return false;
  if (little_endian(acl.data(), 4) != ACL_VERSION) return false;

  // The mask limits every entry but the owner's and others'; where there
  // is none (an ACL of the three mode entries alone) it limits nothing.
  unsigned mask = 7;
  for (std::size_t at = HEADER_SIZE; at < length; at += ENTRY_SIZE)
    if (little_endian(&acl[at], 2) == MASK) mask = little_endian(&acl[at + 2], 2);
  for (std::size_t at = HEADER_SIZE; at < length; at += ENTRY_SIZE) {
    const auto tag = little_endian(&acl[at], 2);
    const unsigned granted = little_endian(&acl[at + 2], 2);
    switch (tag) {
      case USER_OBJ:
      case OTHER:
        if ((granted & permission) == 0) return false;
        break;
      case USER:
      case GROUP_OBJ:
      case GROUP:
        if ((granted & mask & permission) == 0) return false;
        break;
      case MASK:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace hub::os
