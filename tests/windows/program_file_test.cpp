// How the Win32 layer treats the program file: which paths it refuses to
// open, what it accepts, how the held file is protected from change, and
// that the core is the file that was hashed.
#include "supervision/verification.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "wide_text.h"

#include <algorithm>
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

TEST(ProgramPath, NetworkAndDevicePathsAreRefusedWithoutBeingOpened) {
  // Several of these reach the sample core itself through the device
  // namespace: they would open, and pass, if they were tried.
  const std::string core = SAMPLE_CORE_PATH;
  std::string forward = core;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::vector<std::string> paths = {
      "\\\\server\\share\\x.exe",
      "//server/x.exe",
      "\\/server/x",
      "/\\server\\x",
      "\\\\.\\pipe\\x",
      "\\\\.\\" + core,
      "//./" + forward,
      "//?/" + forward,
      "\\\\?\\UNC\\localhost\\share\\x.exe",
      "\\\\?\\GLOBALROOT\\??\\" + core,
  };
  for (const auto& path : paths) {
    auto refused = verify_program(path, core_digest());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(), refusal_text("", core_digest())) << path;
  }
}

TEST(ProgramPath, InvalidUtf8IsRefusedRatherThanReplaced) {
  // A lossy conversion would turn the 0xFF byte into U+FFFD and open this
  // copy, whose name holds exactly that character.
  copy_sample_core(data_path("\xEF\xBF\xBD-core.exe"));
  auto refused = verify_program(data_path("\xFF-core.exe"), core_digest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal_text("", core_digest()));
}

TEST(ProgramPath, LocalLongFormAndNonAsciiNamesStartTheCore) {
  const std::vector<std::string> paths = {
      "\\\\?\\" + std::string(SAMPLE_CORE_PATH),
      copy_sample_core(data_path("c\xC5\x93ur \xC3\xA9t\xC3\xA9.exe")),
  };
  for (const auto& path : paths) {
    LogBuffer logs;
    ProcessSlot slot(logs, core_digest());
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
  ASSERT_TRUE(program) << program.error();
  CurrentDirectory in_other(other_dir);
  auto created = os::launch_core(program->file, "core.exe", "err:the verified copy ran\n");
  ASSERT_TRUE(created) << created.error();
  LogBuffer logs;
  run_log_reader(std::move(created->stderr_read), logs);
  os::terminate_and_wait(created->process);
  EXPECT_EQ(logs.render_logs(), "the verified copy ran\n");
}

}  // namespace
}  // namespace hub
