// The security-descriptor checks of the program file and its folder: who
// owns them, who may write to them, and whether every local user may read
// the file; then the checks of its volume.
#include "os/win32_layer.h"

#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "os/windows_path_rules.h"

namespace hub::os {

namespace {

using win32::last_error;
using win32::native;
using win32::own;

// Rights that let their holder change a file, or put files into a folder,
// or give themselves such rights. Write-attributes is among them: with it
// (and the right to make symbolic links) a reparse point can be set on the
// file between the check and the CreateProcessW that opens it again.
constexpr ACCESS_MASK WRITE_CLASS_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                           FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                           WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Rights that let their holder read a file's content.
constexpr ACCESS_MASK READ_DATA_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

using LocalSid = std::unique_ptr<void, decltype(&LocalFree)>;

Result<std::vector<LocalSid>> sids_of(std::initializer_list<const wchar_t*> texts) {
  std::vector<LocalSid> sids;
  for (const wchar_t* text : texts) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) return last_error();
    sids.emplace_back(sid, &LocalFree);
  }
  return sids;
}

bool among(const std::vector<LocalSid>& sids, PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  for (const auto& listed : sids)
    if (EqualSid(sid, listed.get())) return true;
  return false;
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
  PSID owner() const { return owner_; }
  // Null: no DACL, which lets everyone do everything.
  PACL dacl() const { return dacl_; }

 private:
  Security() = default;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  LocalSid descriptor_{nullptr, &LocalFree};
};

// Each entry of the DACL that applies to the object itself.
template <class Visit>
Result<void> for_each_ace(PACL dacl, Visit visit) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return last_error();
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (auto visited = visit(header); !visited) return visited;
  }
  return {};
}

// Administrators, SYSTEM, TrustedInstaller and the service's own account:
// the only owners and writers a program and its folder may have.
class TrustedAccounts {
 public:
  static Result<TrustedAccounts> current() {
    TrustedAccounts accounts;
    auto sids = sids_of({L"S-1-5-32-544", L"S-1-5-18",
                         L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"});
    if (!sids) return sids.error();
    accounts.sids_ = std::move(*sids);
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
    return among(sids_, sid) || EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid) != FALSE;
  }

 private:
  std::vector<LocalSid> sids_;
  std::vector<BYTE> user_;
};

// The owner is trusted and no allow entry that applies to the object itself
// gives a write-class right to anyone else. A missing (NULL) DACL lets
// everyone do everything. Deny entries are not weighed: refusing too much
// is safe, a write right granted to anyone untrusted refuses.
Result<void> only_trusted_can_write(const Security& security, const TrustedAccounts& trusted) {
  if (!trusted.holds(security.owner()) || security.dacl() == nullptr) return OsError{ERROR_ACCESS_DENIED};
  return for_each_ace(security.dacl(), [&](ACE_HEADER* header) -> Result<void> {
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if ((ace->Mask & WRITE_CLASS_RIGHTS) != 0 && !trusted.holds(sid)) return OsError{ERROR_ACCESS_DENIED};
        return {};
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Not used on files; unweighed, it could grant anything.
        return OsError{ERROR_ACCESS_DENIED};
      default:
        return {};
    }
  });
}

// Whether the DACL lets Everyone, Users or Authenticated Users read the
// file's data. Any entry that denies reading counts against it: the answer
// errs towards a private file, whose digest is not told.
Result<bool> every_local_user_may_read(const Security& security) {
  if (security.dacl() == nullptr) return Result<bool>(boost::system::in_place_value, true);
  auto everybody = sids_of({L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11"});
  if (!everybody) return everybody.error();
  bool granted = false, denied = false;
  auto read = for_each_ace(security.dacl(), [&](ACE_HEADER* header) -> Result<void> {
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
      const auto* ace = reinterpret_cast<const ACCESS_DENIED_ACE*>(header);
      denied = denied || (ace->Mask & READ_DATA_RIGHTS) != 0;
    } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      PSID sid = const_cast<DWORD*>(&ace->SidStart);
      granted = granted || ((ace->Mask & READ_DATA_RIGHTS) != 0 && among(*everybody, sid));
    }
    return {};
  });
  if (!read) return read.error();
  return Result<bool>(boost::system::in_place_value, granted && !denied);
}

}  // namespace

Result<ProgramPlacement, ProgramRefusal> check_program_placement(const Handle& program, std::string_view path) {
  const auto unreadable = [](OsError error) { return ProgramRefusal{RefusalKind::unreadable, error.code}; };
  const auto misplaced = [](OsError error) { return ProgramRefusal{RefusalKind::placement, error.code}; };
  auto trusted = TrustedAccounts::current();
  if (!trusted) return unreadable(trusted.error());
  auto file = Security::of(native(program));
  if (!file) return unreadable(file.error());
  if (auto writers = only_trusted_can_write(*file, *trusted); !writers) return misplaced(writers.error());
  // The folder the opened file is in: its final path, or (where Wine cannot
  // name a long path) the full path that was opened.
  auto located = win32::located_path(program, path);
  if (!located) return ProgramRefusal{RefusalKind::path_form, located.error().code};
  std::wstring folder_path = windows_path::containing_folder(*located);
  if (windows_path::is_drive_path(folder_path)) folder_path = L"\\\\?\\" + folder_path;
  HANDLE raw_folder = CreateFileW(folder_path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (raw_folder == INVALID_HANDLE_VALUE) return unreadable(last_error());
  Handle folder_handle = own(raw_folder);
  auto folder = Security::of(raw_folder);
  if (!folder) return unreadable(folder.error());
  if (auto writers = only_trusted_can_write(*folder, *trusted); !writers) return misplaced(writers.error());
  if (auto volume = win32::check_local_fixed_volume(program, *located); !volume)
    return ProgramRefusal{RefusalKind::file_system, volume.error().code};
  auto readable = every_local_user_may_read(*file);
  if (!readable) return unreadable(readable.error());
  return ProgramPlacement{win32::to_utf8(windows_path::program_name(*located)), *readable};
}

}  // namespace hub::os
