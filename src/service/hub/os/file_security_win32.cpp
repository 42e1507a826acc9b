// The security-descriptor checks of the program file and its folder: who
// owns them and who may write to them.
#include "os/win32_layer.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::last_error;
using win32::native;
using win32::own;

// Rights that let their holder change a file, or put files into a folder,
// or give themselves such rights. Changing attributes (times, read-only) is
// not among them: it changes no content.
constexpr ACCESS_MASK WRITE_CLASS_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                           FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                           GENERIC_WRITE | GENERIC_ALL;

using LocalSid = std::unique_ptr<void, decltype(&LocalFree)>;

// Administrators, SYSTEM, TrustedInstaller and the service's own account:
// the only owners and writers a program and its folder may have.
class TrustedAccounts {
 public:
  static Result<TrustedAccounts> current() {
    TrustedAccounts accounts;
    for (const wchar_t* text : {L"S-1-5-32-544", L"S-1-5-18",
                                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
      PSID sid = nullptr;
      if (!ConvertStringSidToSidW(text, &sid)) return last_error();
      accounts.sids_.emplace_back(sid, &LocalFree);
    }
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return last_error();
    Handle token = own(raw_token);
    DWORD size = 0;
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    accounts.user_.resize(size);
    if (size == 0 || !GetTokenInformation(raw_token, TokenUser, accounts.user_.data(), size, &size))
      return last_error();
    return accounts;
  }

  bool holds(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    for (const auto& trusted : sids_)
      if (EqualSid(sid, trusted.get())) return true;
    return EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid) != FALSE;
  }

 private:
  std::vector<LocalSid> sids_;
  std::vector<BYTE> user_;
};

// The owner is trusted and no allow entry that applies to the object itself
// gives a write-class right to anyone else. A missing (NULL) DACL lets
// everyone do everything. Deny entries are not weighed: refusing too much
// is safe, a write right granted to anyone untrusted refuses.
Result<void> only_trusted_can_write(HANDLE object, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  if (status != ERROR_SUCCESS) return OsError{status};
  std::unique_ptr<void, decltype(&LocalFree)> descriptor(raw, &LocalFree);
  if (!trusted.holds(owner) || dacl == nullptr) return OsError{ERROR_ACCESS_DENIED};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return last_error();
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & WRITE_CLASS_RIGHTS) != 0 && !trusted.holds(sid)) return OsError{ERROR_ACCESS_DENIED};
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Not used on files; unweighed, it could grant anything.
        return OsError{ERROR_ACCESS_DENIED};
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> check_only_administrators_can_write(const Handle& program, std::string_view path) {
  auto trusted = TrustedAccounts::current();
  if (!trusted) return trusted.error();
  if (auto file = only_trusted_can_write(native(program), *trusted); !file) return file.error();
  // The folder the opened file is in: its final path, or (where Wine cannot
  // name a long path) the full path that was opened.
  auto located = win32::located_path(program, path);
  if (!located) return located.error();
  std::wstring folder_path = windows_path::containing_folder(*located);
  if (windows_path::is_drive_path(folder_path)) folder_path = L"\\\\?\\" + folder_path;
  HANDLE folder = CreateFileW(folder_path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return last_error();
  Handle held_folder = own(folder);
  return only_trusted_can_write(folder, *trusted);
}

}  // namespace hub::os
