// The rules for a Windows security descriptor's owner and DACL, read from
// their bytes: which accounts are trusted, which entries let someone change
// a program or its folders, and whether every local user may read a file.
// Pure work on the documented binary layout (SID, ACL, ACE), without a
// system call, so it builds, and is tested, on every system; the Win32
// layer hands over the bytes GetSecurityInfo returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hub::os::windows_acl {

using Bytes = std::span<const std::uint8_t>;
using Sid = std::vector<std::uint8_t>;

// Access rights as file objects define them.
inline constexpr std::uint32_t RIGHT_READ_DATA = 0x0001;
inline constexpr std::uint32_t RIGHT_WRITE_DATA = 0x0002;   // on a folder: add a file
inline constexpr std::uint32_t RIGHT_APPEND_DATA = 0x0004;  // on a folder: add a subfolder
inline constexpr std::uint32_t RIGHT_WRITE_EA = 0x0010;
inline constexpr std::uint32_t RIGHT_DELETE_CHILD = 0x0040;
inline constexpr std::uint32_t RIGHT_WRITE_ATTRIBUTES = 0x0100;
inline constexpr std::uint32_t RIGHT_DELETE = 0x00010000;
inline constexpr std::uint32_t RIGHT_WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t RIGHT_WRITE_OWNER = 0x00080000;

// Rights that let their holder change the program file or the folder it is
// in, or give themselves such rights. Write-attributes is among them: with
// it (and the right to make symbolic links) a reparse point can be set on
// the file between the check and the CreateProcessW that opens it again.
inline constexpr std::uint32_t PROGRAM_WRITE_RIGHTS =
    RIGHT_WRITE_DATA | RIGHT_APPEND_DATA | RIGHT_WRITE_EA | RIGHT_WRITE_ATTRIBUTES | RIGHT_DELETE_CHILD | RIGHT_DELETE | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER;

// Rights on the folder that holds the program's folder that let their
// holder put a file or folder beside the program's folder (what a core
// finds through ..\lib), or rename the program's folder, or give
// themselves such rights.
inline constexpr std::uint32_t PARENT_FOLDER_WRITE_RIGHTS =
    RIGHT_WRITE_DATA | RIGHT_APPEND_DATA | RIGHT_DELETE_CHILD | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER;

// The same for each folder further up, but for adding a subfolder: one made
// there is not beside the program's folder, and the root of the system
// drive lets every user make folders.
inline constexpr std::uint32_t UPPER_FOLDER_WRITE_RIGHTS = RIGHT_WRITE_DATA | RIGHT_DELETE_CHILD | RIGHT_WRITE_DAC | RIGHT_WRITE_OWNER;

// The specific rights a mask grants, its generic bits mapped as file
// objects map them; MAXIMUM_ALLOWED counts as everything.
std::uint32_t file_rights(std::uint32_t mask);

// The binary form of a SID written "S-1-<authority>-<sub>-...", or nothing
// when the text is not one.
std::optional<Sid> sid_from_text(std::string_view text);

// Administrators, SYSTEM and TrustedInstaller, and the service's own account.
class TrustedAccounts {
 public:
  explicit TrustedAccounts(Sid service_account);
  bool holds(Bytes sid) const;

 private:
  std::vector<Sid> sids_;
};

// Whether some entry of `dacl` (the ACL's bytes) that applies to the object
// itself grants any of `rights` to an account that is not trusted. An entry
// of a type these rules do not know, an object entry that allows, and an
// ACL whose bytes do not hold together count as granting everything. Deny
// entries are not weighed: refusing too much is safe.
bool grants_to_untrusted(Bytes dacl, std::uint32_t rights, const TrustedAccounts& trusted);

// Whether `dacl` lets Everyone, Users or Authenticated Users read the data:
// an allow entry grants it and no entry denies reading to anyone. Anything
// not understood answers no, so that the digest stays untold.
bool every_local_user_may_read(Bytes dacl);

}  // namespace hub::os::windows_acl
