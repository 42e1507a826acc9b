// The extended access ACL of a file or folder on Linux, read from its
// system.posix_acl_access attribute.
#pragma once

namespace hub::os {

// The permission bits an ACL entry holds.
inline constexpr unsigned ACL_READ = 4;
inline constexpr unsigned ACL_SEARCH = 1;

// Whether the access ACL of the file that descriptor `fd` (O_PATH will do)
// holds leaves `permission` to everyone: true without an extended ACL (the
// mode alone then decides); false when a named user, the owning group or a
// named group lacks it once the mask applies, and when the ACL cannot be
// read or holds an entry of an unknown kind.
bool access_acl_grants_everyone(int fd, unsigned permission);

}  // namespace hub::os
