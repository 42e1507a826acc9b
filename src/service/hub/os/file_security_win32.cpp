// The security-descriptor checks of the program file, its folder and every
// folder above: who owns them, who may write to them, and whether every
// local user may read the file; then the checks of its volume. The rules
// themselves read the descriptor's bytes (windows_acl_rules.cpp).
#include "os/win32_layer.h"

#include <aclapi.h>

#include <memory>

#include "os/windows_acl_rules.h"
#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::last_error;
using win32::native;
using win32::own;
using Bytes = windows_acl::Bytes;

constexpr OsError REFUSED{ERROR_ACCESS_DENIED};

Bytes sid_bytes(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  return Bytes(static_cast<const std::uint8_t*>(sid), GetLengthSid(sid));
}

// The owner and DACL of a file or folder.
class Security {
 public:
  static Result<Security> of(HANDLE object) {
    Security security;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &security.owner_, nullptr, &security.dacl_, nullptr, &raw);
    if (status != ERROR_SUCCESS) return OsError{status};
    security.descriptor_.reset(raw);
    return security;
  }
  Bytes owner() const { return sid_bytes(owner_); }
  // Nothing: no DACL, which lets everyone do everything.
  std::optional<Bytes> dacl() const {
    if (dacl_ == nullptr) return std::nullopt;
    return Bytes(reinterpret_cast<const std::uint8_t*>(dacl_), dacl_->AclSize);
  }

 private:
  Security() = default;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  std::unique_ptr<void, decltype(&LocalFree)> descriptor_{nullptr, &LocalFree};
};

// The trusted accounts: the well-known ones and the service's own.
Result<windows_acl::TrustedAccounts> trusted_accounts() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error();
  Handle token = own(raw_token);
  DWORD size = 0;
  GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(raw_token, TokenUser, user.data(), size, &size)) return last_error();
  const Bytes sid = sid_bytes(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  if (sid.empty()) return REFUSED;
  return windows_acl::TrustedAccounts(windows_acl::Sid(sid.begin(), sid.end()));
}

// The owner is trusted and nobody else is granted any of `rights` on the
// object itself.
Result<void> only_trusted_hold(const Security& security, std::uint32_t rights,
                               const windows_acl::TrustedAccounts& trusted) {
  auto dacl = security.dacl();
  if (!trusted.holds(security.owner()) || !dacl || windows_acl::grants_to_untrusted(*dacl, rights, trusted))
    return REFUSED;
  return {};
}

// A folder on the file's final path, opened to read its security, without
// following a reparse point that may have appeared there since.
Result<Security> folder_security(const std::wstring& path) {
  HANDLE raw = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                               SECURITY_IDENTIFICATION,
                           nullptr);
  if (raw == INVALID_HANDLE_VALUE) return last_error();
  Handle folder = own(raw);
  return Security::of(raw);
}

}  // namespace

Result<ProgramPlacement, ProgramRefusal> check_program_placement(const ProgramFile& program) {
  const auto unreadable = [](OsError error) { return ProgramRefusal{RefusalKind::unreadable, error.code}; };
  const auto misplaced = [](OsError error) { return ProgramRefusal{RefusalKind::placement, error.code}; };
  auto final = win32::to_wide(program.placement.final_path);
  if (!final) return ProgramRefusal{RefusalKind::path_form, final.error().code};
  if (!windows_path::is_long_drive_path(*final)) return ProgramRefusal{RefusalKind::path_form, ERROR_BAD_PATHNAME};
  auto trusted = trusted_accounts();
  if (!trusted) return unreadable(trusted.error());
  auto file = Security::of(native(program.file));
  if (!file) return unreadable(file.error());
  if (auto writers = only_trusted_hold(*file, windows_acl::PROGRAM_WRITE_RIGHTS, *trusted); !writers)
    return misplaced(writers.error());
  // The file's own folder as strictly as the file; the one above it so that
  // nothing appears beside the file's folder; every one further up so that
  // no folder on the way can be renamed or replaced. The held file keeps
  // these folders from being renamed meanwhile.
  std::wstring folder = *final;
  for (int level = 0;; ++level) {
    const std::wstring above = windows_path::containing_folder(folder);
    if (above == folder) break;
    folder = above;
    auto security = folder_security(folder);
    if (!security) return unreadable(security.error());
    const std::uint32_t rights = level == 0   ? windows_acl::PROGRAM_WRITE_RIGHTS
                                 : level == 1 ? windows_acl::PARENT_FOLDER_WRITE_RIGHTS
                                              : windows_acl::UPPER_FOLDER_WRITE_RIGHTS;
    if (auto writers = only_trusted_hold(*security, rights, *trusted); !writers) return misplaced(writers.error());
  }
  if (auto volume = win32::check_local_fixed_volume(program.file, *final); !volume)
    return ProgramRefusal{RefusalKind::file_system, volume.error().code};
  auto dacl = file->dacl();
  const bool readable = !dacl || windows_acl::every_local_user_may_read(*dacl);
  return ProgramPlacement{win32::to_utf8(windows_path::program_name(*final)), program.placement.final_path, readable};
}

}  // namespace hub::os
