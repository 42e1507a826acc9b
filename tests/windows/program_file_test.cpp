// How the Win32 layer treats the program file: which paths it refuses to
// open, what it accepts, how the held file is protected from change, and
// that the core is the file that was hashed.
#include "supervision/verification.h"

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include "wide_text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "supervision/log_buffer.h"
#include "supervision/log_reader.h"
#include "supervision/process_slot.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

using test::data_path;

using test::widen;

const std::string& core_digest() {
  static const std::string digest = test::sample_core_digest();
  return digest;
}

std::string copy_sample_core(const std::string& path) {
  EXPECT_TRUE(CopyFileW(widen(SAMPLE_CORE_PATH).c_str(), widen(path).c_str(), FALSE)) << path;
  return path;
}

// The error of each attempt, or 0 when it succeeded.
DWORD open_for_writing(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  return 0;
}
DWORD delete_file(const std::string& path) { return DeleteFileW(widen(path).c_str()) ? 0 : GetLastError(); }
DWORD replace_file(const std::string& from, const std::string& to) {
  return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
}

// A named-pipe server that notes every client that connects to it.
class PipeProbe {
 public:
  explicit PipeProbe(const std::string& name)
      : pipe_(CreateNamedPipeW(widen("\\\\.\\pipe\\" + name).c_str(),
                               PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                               nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
    overlapped_.hEvent = event_;
    if (!ConnectNamedPipe(pipe_, &overlapped_)) connected_early_ = GetLastError() == ERROR_PIPE_CONNECTED;
  }
  ~PipeProbe() {
    CancelIo(pipe_);
    CloseHandle(pipe_);
    CloseHandle(event_);
  }
  PipeProbe(const PipeProbe&) = delete;
  PipeProbe& operator=(const PipeProbe&) = delete;

  bool connected() const { return connected_early_ || WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE pipe_;
  HANDLE event_;
  OVERLAPPED overlapped_{};
  bool connected_early_ = false;
};

TEST(ProgramPath, EveryFormButALocalDrivePathIsRefusedUnopened) {
  // Several of these reach the sample core itself through the device
  // namespace: they would open, and pass, if they were tried. The others
  // name the probe's pipe, which would see the connection.
  PipeProbe probe("veltrin-path-probe");
  const std::string core = SAMPLE_CORE_PATH;
  std::string forward = core;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::vector<std::string> paths = {
      "\\\\server\\share\\x.exe",
      "//server/x.exe",
      "\\/server/x",
      "/\\server\\x",
      "\\\\.\\pipe\\veltrin-path-probe",
      "//./pipe/veltrin-path-probe",
      "\\??\\pipe\\veltrin-path-probe",
      "/?" "?/pipe/veltrin-path-probe",
      "\\\\?\\pipe\\veltrin-path-probe",
      "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\veltrin-path-probe",
      "\\??\\GLOBALROOT\\Device\\NamedPipe\\veltrin-path-probe",
      "\\??\\UNC\\localhost\\share\\x.exe",
      "\\\\.\\" + core,
      "\\??\\" + core,
      "//./" + forward,
      "//?/" + forward,
      "\\\\?\\UNC\\localhost\\share\\x.exe",
      "\\\\?\\GLOBALROOT\\??\\" + core,
      "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x.exe",
  };
  for (const auto& path : paths) {
    auto refused = verify_program(path, core_digest());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, refusal_text("", core_digest())) << path;
  }
  EXPECT_FALSE(probe.connected());
}

TEST(ProgramPath, ReservedDeviceNamesAreRefusedByName) {
  // The older rule: the name before any extension, in any case, also as the
  // last component of a longer path and with trailing dots or spaces. A
  // copy of the core under each name where the system lets it exist
  // would pass if it were opened.
  const std::vector<std::string> names = {
      "COM1", "com1.txt", "NUL.", "nul .exe", "C:\\dir\\aux.log", "CONOUT$", "conin$.exe", "LPT\xC2\xB9",
      "lpt\xC2\xB3.exe", "PRN", "Com0", "lpt9.", "CON:stream", data_path("aux.exe"),
  };
  for (const auto& name : names) {
    auto refused = verify_program(name, core_digest());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text, refusal_text("", core_digest())) << name;
  }
  // Names that only look alike are ordinary files.
  for (const std::string name : {"console.exe", "com10.exe", "lpt.exe", "nullcore.exe"}) {
    const std::string path = copy_sample_core(data_path(name));
    EXPECT_TRUE(verify_program(path, core_digest())) << name;
  }
}

TEST(ProgramPath, AQuoteInThePathIsRefused) {
  // Win32 resolves the .. in the text first, so this opens core.exe, while
  // the command line would hand the core three more arguments.
  const std::string dir = data_path("quote-dir");
  CreateDirectoryW(widen(dir).c_str(), nullptr);
  copy_sample_core(dir + "\\core.exe");
  for (const std::string& path : {dir + "\\x\" --evil \"\\..\\core.exe", dir + "\\core.exe\""}) {
    auto refused = verify_program(path, core_digest());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, refusal_text("", core_digest())) << path;
  }
}

TEST(ProgramPath, InvalidUtf8IsRefusedRatherThanReplaced) {
  // A lossy conversion would turn the 0xFF byte into U+FFFD and open this
  // copy, whose name holds exactly that character.
  copy_sample_core(data_path("\xEF\xBF\xBD-core.exe"));
  auto refused = verify_program(data_path("\xFF-core.exe"), core_digest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, refusal_text("", core_digest()));
}

// A directory path longer than MAX_PATH, made through the long form.
std::string long_directory() {
  std::string dir = data_path("long");
  CreateDirectoryW(widen("\\\\?\\" + dir).c_str(), nullptr);
  while (dir.size() < 300) {
    dir += "\\" + std::string(60, 'd');
    CreateDirectoryW(widen("\\\\?\\" + dir).c_str(), nullptr);
  }
  return dir;
}

TEST(ProgramPath, LocalDrivePathsInEveryFormStartTheCore) {
  const std::string core = SAMPLE_CORE_PATH;
  std::string forward = core;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::string c_drive_copy = test::narrow(temp) + "veltrin-c-drive-core.exe";
  const std::vector<std::string> paths = {
      core,
      forward,
      "\\\\?\\" + core,
      copy_sample_core(c_drive_copy),
      copy_sample_core(data_path("c\xC5\x93ur \xC3\xA9t\xC3\xA9.exe")),
  };
  for (const auto& path : paths) {
    LogBuffer logs;
    ProcessSlot slot(logs, core_digest());
    auto opened = os::open_program_file(path);
    ASSERT_TRUE(opened) << path << " error " << opened.error().os_code;
    ASSERT_EQ(slot.start_core({path, "err:started\n"}), "") << path;
    EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "started\n"; })) << path;
    slot.stop_core();
  }
}

TEST(VerifiedProgram, CannotBeChangedOrDeletedWhileHeldButStaysReadable) {
  const std::string path = copy_sample_core(data_path("held-core.exe"));
  const std::string other = copy_sample_core(data_path("other-core.exe"));
  {
    auto held = verify_program(path, core_digest());
    ASSERT_TRUE(held);
    EXPECT_EQ(open_for_writing(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(delete_file(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(replace_file(other, path), 0u);
    // A second start of the same file must still be able to hash it.
    EXPECT_TRUE(verify_program(path, core_digest()));
  }
  // Released, the same file takes writers again.
  EXPECT_EQ(open_for_writing(path), 0u);
}

// Gives the file or folder a DACL of its own: SYSTEM and the current
// account full control, and Everyone `everyone` (nothing when 0).
void set_dacl(const std::string& path, ACCESS_MASK everyone) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  BYTE system_sid[SECURITY_MAX_SID_SIZE], everyone_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid, everyone_size = sizeof everyone_sid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone_sid, &everyone_size));
  BYTE buffer[1024];
  auto* acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_sid));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  if (everyone != 0) ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, everyone, everyone_sid));
  std::wstring wide = widen(path);
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS))
      << path;
}

constexpr ACCESS_MASK READ_AND_RUN = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// What the file's DACL grants Everyone now (0 for nothing): Wine keeps no
// DACL set through the API, only the Unix mode it maps to.
ACCESS_MASK everyone_rights(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  std::wstring wide = widen(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &raw) != ERROR_SUCCESS)
    return 0;
  BYTE everyone_sid[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone_sid;
  CreateWellKnownSid(WinWorldSid, nullptr, everyone_sid, &everyone_size);
  ACCESS_MASK rights = 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&header)) && header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      if (EqualSid(&ace->SidStart, everyone_sid)) rights |= ace->Mask;
    }
  }
  LocalFree(raw);
  return rights;
}

// A copy of the trusted core is refused when anyone may change it or put
// files (a DLL the core loads) beside it, or set a reparse point on it.
TEST(VerifiedProgram, IsRefusedWhenOthersMayWriteTheFileOrItsFolder) {
  struct Case {
    const char* name;
    ACCESS_MASK file_rights;
    ACCESS_MASK folder_rights;
    bool accepted;
  };
  const Case cases[] = {
      {"only the owner writes", READ_AND_RUN, READ_AND_RUN, true},
      {"everyone may write the file", READ_AND_RUN | FILE_GENERIC_WRITE, READ_AND_RUN, false},
      {"everyone may write the file's attributes", READ_AND_RUN | FILE_WRITE_ATTRIBUTES, READ_AND_RUN, false},
      {"everyone may add files to the folder", READ_AND_RUN, READ_AND_RUN | FILE_GENERIC_WRITE, false},
  };
  for (const Case& c : cases) {
    const std::string folder = data_path(std::string("placement ") + c.name);
    CreateDirectoryW(widen(folder).c_str(), nullptr);
    const std::string core = copy_sample_core(folder + "\\core.exe");
    set_dacl(core, c.file_rights);
    set_dacl(folder, c.folder_rights);
    const ACCESS_MASK file_kept = everyone_rights(core), folder_kept = everyone_rights(folder);
    if ((file_kept & c.file_rights) != c.file_rights || (folder_kept & c.folder_rights) != c.folder_rights) {
      std::printf("not kept by this system, so not tried: %s\n", c.name);
    } else {
      auto verified = verify_program(core, core_digest());
      if (c.accepted) {
        EXPECT_TRUE(verified) << c.name << ": " << verified.error().text;
      } else {
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().text, refusal_text("", core_digest())) << c.name;
      }
    }
    set_dacl(core, READ_AND_RUN);
    set_dacl(folder, READ_AND_RUN);
    DeleteFileW(widen(core).c_str());
    RemoveDirectoryW(widen(folder).c_str());
  }
}

// The digest of a file that not every local user may read is not told. The
// build leaves files of mode 0600 and 0700 in the data folder for the run
// under Wine, which shows them with a DACL of the owner and SYSTEM alone.
TEST(VerifiedProgram, OnlyAFileEveryoneMayReadHasItsDigestTold) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string other(64, 'a');
  const std::string told = data_path("told.bin");
  test::write_file(told, "abc");
  set_dacl(told, READ_AND_RUN);
  const std::string kept = data_path("kept.bin");
  test::write_file(kept, "abc");
  set_dacl(kept, 0);
  std::vector<std::pair<std::string, std::string>> cases = {{told, abc_digest}};
  if (everyone_rights(kept) == 0) cases.push_back({kept, ""});
  const std::string unix_private = data_path("private-0600.bin");
  if (GetFileAttributesW(widen(unix_private).c_str()) != INVALID_FILE_ATTRIBUTES) cases.push_back({unix_private, ""});
  ASSERT_GE(cases.size(), 2u) << "no private file to try";
  for (const auto& [path, digest] : cases) {
    auto refused = verify_program(path, other);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, refusal_text(digest, other)) << path;
  }
  // A private copy of the pinned core still starts.
  std::string core = data_path("private-core-0700.exe");
  if (GetFileAttributesW(widen(core).c_str()) == INVALID_FILE_ATTRIBUTES) {
    core = copy_sample_core(data_path("private-core.exe"));
    set_dacl(core, 0);
  }
  ASSERT_EQ(everyone_rights(core), 0u) << core;
  LogBuffer logs;
  ProcessSlot slot(logs, core_digest());
  EXPECT_EQ(slot.start_core({core, "err:private core\n"}), "");
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "private core\n"; }));
  slot.stop_core();
}

// The core knows itself by the path that was checked, not by the text of the
// request, and without the \\?\ prefix where the path fits in MAX_PATH.
TEST(LaunchCore, TheCoresFirstArgumentIsTheVerifiedFilesDrivePath) {
  const std::string core = SAMPLE_CORE_PATH;
  for (const std::string& path : {core, "\\\\?\\" + core}) {
    LogBuffer logs;
    ProcessSlot slot(logs, core_digest());
    ASSERT_EQ(slot.start_core({path, "argv0"}), "") << path;
    std::string seen;
    EXPECT_TRUE(test::eventually([&] {
      seen = logs.render_logs();
      return !seen.empty();
    }));
    EXPECT_EQ(CompareStringOrdinal(widen(seen).c_str(), -1, widen("argv0=" + core + "\n").c_str(), -1, TRUE),
              CSTR_EQUAL)
        << path << ": " << seen;
    slot.stop_core();
  }
}

// Sets the current directory for one scope.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) {
    saved_.resize(GetCurrentDirectoryW(0, nullptr));
    saved_.resize(GetCurrentDirectoryW(static_cast<DWORD>(saved_.size()), saved_.data()));
    EXPECT_TRUE(SetCurrentDirectoryW(widen(path).c_str())) << path;
  }
  ~CurrentDirectory() { SetCurrentDirectoryW(saved_.c_str()); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::wstring saved_;
};

TEST(LaunchCore, RunsTheFileThatWasHashedWhenThePathNowNamesAnother) {
  // A relative path changes meaning with the current directory, as a path
  // through a link does when the link is re-pointed. Between hashing and
  // creation "core.exe" comes to name a file that is no program; the core
  // must still be the verified copy.
  const std::string verified_dir = data_path("verified-dir");
  const std::string other_dir = data_path("other-dir");
  CreateDirectoryW(widen(verified_dir).c_str(), nullptr);
  CreateDirectoryW(widen(other_dir).c_str(), nullptr);
  copy_sample_core(verified_dir + "\\core.exe");
  test::write_file(other_dir + "\\core.exe", "not the verified program\n");

  CurrentDirectory in_verified(verified_dir);
  auto program = verify_program("core.exe", core_digest());
  ASSERT_TRUE(program) << program.error().text;
  CurrentDirectory in_other(other_dir);
  auto staged = os::stage_core(program->file, "core.exe", "err:the verified copy ran\n", {});
  ASSERT_TRUE(staged) << staged.error().error.code;
  auto created = os::release_core(std::move(*staged));
  ASSERT_TRUE(created) << created.error().code;
  LogBuffer logs;
  run_log_reader(std::move(created->stderr_read), logs);
  os::terminate_and_wait(*created);
  EXPECT_EQ(logs.render_logs(), "the verified copy ran\n");
}

TEST(ProgramPath, APathLongerThanMaxPathIsHashedAndStarted) {
  const std::string long_copy = long_directory() + "\\core.exe";
  ASSERT_TRUE(CopyFileW(widen(SAMPLE_CORE_PATH).c_str(), widen("\\\\?\\" + long_copy).c_str(), FALSE));
  ASSERT_GT(long_copy.size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(verify_program(long_copy, core_digest()));
  LogBuffer logs;
  ProcessSlot slot(logs, core_digest());
  const std::string reply = slot.start_core({long_copy, "err:started\n"});
  // Wine's CreateProcessW finds no program past MAX_PATH, in any form.
  if (reply == os::describe_os_error(ERROR_FILE_NOT_FOUND) &&
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
    GTEST_SKIP() << "Wine cannot create a process from a path this long";
  ASSERT_EQ(reply, "");
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "started\n"; }));
  slot.stop_core();
}

TEST(LaunchCore, AStartFromARelativePathRunsTheCore) {
  const std::string dir = data_path("relative-dir");
  CreateDirectoryW(widen(dir).c_str(), nullptr);
  copy_sample_core(dir + "\\core.exe");
  CurrentDirectory in_dir(dir);
  LogBuffer logs;
  ProcessSlot slot(logs, core_digest());
  ASSERT_EQ(slot.start_core({"core.exe", "err:relative\n"}), "");
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "relative\n"; }));
  slot.stop_core();
}

TEST(LaunchCore, TooLongACommandLineIsRefusedAndTheRunningCoreStays) {
  LogBuffer logs;
  ProcessSlot slot(logs, core_digest());
  ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, "pid;sleep:60000"}), "");
  const unsigned long pid = test::wait_for_pid(logs);
  const std::string reply = slot.start_core({SAMPLE_CORE_PATH, std::string(40000, 'x')});
  EXPECT_EQ(reply, os::describe_os_error(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(slot.holds_core());
  HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  slot.stop_core();
  EXPECT_EQ(WaitForSingleObject(running, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(running);
}

TEST(LaunchCore, TheCoreIsCreatedWithTheImageLoadPolicyWhereTheSystemReportsIt) {
  auto program = verify_program(SAMPLE_CORE_PATH, core_digest());
  ASSERT_TRUE(program);
  auto staged = os::stage_core(program->file, SAMPLE_CORE_PATH, "sleep:60000", {});
  ASSERT_TRUE(staged) << staged.error().error.code;
  auto created = os::release_core(std::move(*staged));
  ASSERT_TRUE(created) << created.error().code;
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY policy{};
  const BOOL answered = GetProcessMitigationPolicy(reinterpret_cast<HANDLE>(created->process.get()),
                                                   ProcessImageLoadPolicy, &policy, sizeof policy);
  const DWORD error = answered ? ERROR_SUCCESS : GetLastError();
  os::terminate_and_wait(*created);
  if (!answered) GTEST_SKIP() << "the system does not report the policy (error " << error << ")";
  // Wine takes the attribute and answers the query, but with no policy set
  // for any process: there the start succeeding is all that can be seen.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
    GTEST_SKIP() << "Wine reports no image-load policy for any process";
  EXPECT_TRUE(policy.PreferSystem32Images);
  EXPECT_TRUE(policy.NoRemoteImages);
  EXPECT_TRUE(policy.NoLowMandatoryLabelImages);
}

}  // namespace
}  // namespace hub
