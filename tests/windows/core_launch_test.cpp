// What the core receives from the Win32 layer: only its three standard
// handles, the service's standard output, and the system's text when
// creation fails.
#include "supervision/process_slot.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "wide_text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "supervision_helpers.h"

namespace hub {
namespace {

using test::data_path;
using test::eventually;

using test::widen;

os::Handle own(HANDLE value) { return os::Handle(reinterpret_cast<os::NativeHandle>(value)); }
HANDLE native(const os::Handle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

class CoreLaunchTest : public testing::Test {
 protected:
  void TearDown() override { slot.stop_core(); }

  bool logs_contain(const std::string& text) {
    return eventually([&] { return logs.render_logs().find(text) != std::string::npos; });
  }

  LogBuffer logs;
  ProcessSlot slot{logs, test::sample_core_digest()};
};

// Runs the sample core the plain way, every inheritable handle inherited,
// and returns what it wrote to standard error.
std::string run_with_plain_inheritance(const std::string& script) {
  const std::string output = data_path("plain-inheritance.txt");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  os::Handle file = own(CreateFileW(widen(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                    CREATE_ALWAYS, 0, nullptr));
  EXPECT_TRUE(file.valid());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = native(file);
  std::wstring line = widen("\"" + std::string(SAMPLE_CORE_PATH) + "\" " + script);
  PROCESS_INFORMATION created{};
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &created));
  os::Handle process = own(created.hProcess), thread = own(created.hThread);
  WaitForSingleObject(native(process), INFINITE);
  file.reset();
  return test::read_file(output);
}

TEST_F(CoreLaunchTest, AnInheritableHandleOfTheServiceDoesNotReachTheCore) {
  // Handle values are reused lowest first. Placeholders lift the event's
  // value above the few handles that a fresh core opens for itself, so
  // "open" in the core can only mean inherited.
  std::vector<os::Handle> placeholders;
  for (int i = 0; i < 256; ++i) placeholders.push_back(own(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  os::Handle event = own(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  const std::string value = std::to_string(event.get());
  const std::string script = "handle:" + value;

  // Without a handle list the core would get it: the probe can tell. (The
  // core's C runtime writes LF to a file as CR LF.)
  ASSERT_EQ(run_with_plain_inheritance(script), "handle " + value + " open\r\n");

  ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, script}), "");
  EXPECT_TRUE(logs_contain("handle " + value + " closed\n")) << logs.render_logs();
}

// Points one of the test process's standard handles elsewhere for a scope.
class StandardHandle {
 public:
  StandardHandle(DWORD which, HANDLE value) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, value);
  }
  ~StandardHandle() { SetStdHandle(which_, saved_); }
  StandardHandle(const StandardHandle&) = delete;
  StandardHandle& operator=(const StandardHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST_F(CoreLaunchTest, TheCoreWritesToTheServicesOwnStandardOutput) {
  // The service's handle is not inheritable; only a duplicate can reach
  // the core.
  const std::string output = data_path("service-stdout.txt");
  os::Handle file =
      own(CreateFileW(widen(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  {
    StandardHandle out(STD_OUTPUT_HANDLE, native(file));
    ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, "out:to the service's output\n;err:done\n"}), "");
  }
  ASSERT_TRUE(logs_contain("done\n"));
  slot.stop_core();
  file.reset();
  EXPECT_EQ(test::read_file(output), "to the service's output\r\n");  // text mode: CR LF
  EXPECT_EQ(logs.render_logs(), "done\n");
}

TEST_F(CoreLaunchTest, TheCoreStartsWhenTheServiceHasNoStandardHandles) {
  // A service has none: GetStdHandle gives NULL, or INVALID_HANDLE_VALUE
  // once a handle was taken away.
  const std::vector<std::pair<std::string, HANDLE>> cases = {{"null", nullptr},
                                                             {"invalid", INVALID_HANDLE_VALUE}};
  for (const auto& [name, none] : cases) {
    {
      StandardHandle in(STD_INPUT_HANDLE, none), out(STD_OUTPUT_HANDLE, none);
      ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, "out:nowhere\n;err:without handles: " + name + "\n"}), "")
          << name;
    }
    EXPECT_TRUE(logs_contain("without handles: " + name + "\n")) << name;
    slot.stop_core();
  }
}

TEST_F(CoreLaunchTest, AVerifiedFileThatIsNoProgramGivesTheSystemsTextForTheCode) {
  const std::string path = data_path("text-core.exe");
  test::write_file(path, "this is text, not a program\n");
  ProcessSlot text_slot(logs, file_sha256(path).value());
  const std::string reply = text_slot.start_core({path, "x"});
  EXPECT_EQ(reply, os::describe_os_error(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(logs.render_logs(), reply + "\n");
}

// The system puts a process named in PROC_THREAD_ATTRIBUTE_JOB_LIST into
// the job before it runs: created that way alone, neither suspended nor
// assigned afterwards, the sample core finds itself in the job.
TEST(CoreJob, TheJobListAttributeAlonePutsTheNewProcessInTheJob) {
  os::Handle job = own(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.valid());
  const std::string output = data_path("job-list.txt");
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  os::Handle file = own(CreateFileW(widen(output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                    CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  HANDLE job_handle = native(job);
  ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_handle, sizeof job_handle,
                                        nullptr, nullptr))
      << GetLastError();
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdError = native(file);
  startup.lpAttributeList = list;
  std::wstring line = widen("\"" + std::string(SAMPLE_CORE_PATH) + "\" injob");
  PROCESS_INFORMATION created{};
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &startup.StartupInfo, &created);
  DeleteProcThreadAttributeList(list);
  ASSERT_TRUE(ok) << GetLastError();
  os::Handle process = own(created.hProcess), thread = own(created.hThread);
  BOOL in_job = FALSE;
  EXPECT_TRUE(IsProcessInJob(native(process), native(job), &in_job));
  EXPECT_TRUE(in_job);
  EXPECT_EQ(WaitForSingleObject(native(process), 30000), WAIT_OBJECT_0);
  file.reset();
  EXPECT_EQ(test::read_file(output), "in job=1\r\n");  // text mode: CR LF
}

// The service's own launch takes the job list and the image-load policy
// here, so it needs neither fallback and gives no notice of one.
TEST_F(CoreLaunchTest, TheCoreRunsInItsJobWithoutAFallback) {
  std::vector<std::string> notices;
  slot.set_notice_sink([&notices](SlotNotice, const std::string& text) { notices.push_back(text); });
  ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, "injob;sleep:60000"}), "");
  EXPECT_TRUE(logs_contain("in job=1\n")) << logs.render_logs();
  slot.stop_core();
  slot.set_notice_sink({});
  EXPECT_EQ(notices, std::vector<std::string>{});
}

TEST(DescribeOsError, IsTheSystemMessageTrimmedThenTheCode) {
  // The message part of "<message> (os error <code>)", checked for form.
  auto message_of = [](std::uint32_t code) {
    const std::string text = os::describe_os_error(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    const std::string message = text.substr(0, text.size() - std::min(text.size(), suffix.size()));
    // System messages end in CR LF; none of it may be left before the code.
    EXPECT_FALSE(message.empty()) << text;
    EXPECT_FALSE(!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) << text;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    return message;
  };
  const std::string fallback = message_of(0x2000FFFF);  // a code the system has no text for
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_BAD_EXE_FORMAT})
    EXPECT_NE(message_of(code), fallback) << code;
}

}  // namespace
}  // namespace hub
