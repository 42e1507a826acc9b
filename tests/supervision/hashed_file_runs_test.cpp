// The file that was hashed is the file that runs, whatever happens to its
// path or its content in between.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>

#include "process_probe.h"
#include "supervision/log_reader.h"
#include "supervision/process_slot.h"
#include "supervision/verification.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

#ifndef _WIN32
// Stages and releases the core with no second check of the file.
os::Result<os::CoreHandles> launch(const os::Handle& program, const std::string& path, const std::string& arg) {
  auto staged = os::stage_core(program, path, arg, {});
  if (!staged) return staged.error().error;
  return os::release_core(std::move(*staged));
}

std::string copy_sample_core(const std::string& name) {
  const std::string path = test::data_path(name);
  std::remove(path.c_str());
  test::write_file(path, test::read_file(SAMPLE_CORE_PATH));
  chmod(path.c_str(), 0755);
  return path;
}

TEST(HashedFileRuns, ReplacingThePathAfterVerificationChangesNothing) {
  const std::string path = copy_sample_core("swapped-core");
  auto verified = verify_program(path, test::sample_core_digest());
  ASSERT_TRUE(verified) << verified.error().text;

  // Another program takes the name between the check and the run.
  std::remove(path.c_str());
  test::write_file(path, "#!/bin/sh\necho impostor >&2\n");

  auto core = launch(verified->file, path, "err:the verified core ran\n");
  ASSERT_TRUE(core) << core.error().code;
  LogBuffer logs;
  run_log_reader(std::move(core->stderr_read), logs);
  EXPECT_EQ(logs.render_logs(), "the verified core ran\n");
  os::terminate_and_wait(*core);
}

TEST(HashedFileRuns, TheCoreGetsOnlyTheThreeStandardDescriptors) {
  auto verified = verify_program(SAMPLE_CORE_PATH, test::sample_core_digest());
  ASSERT_TRUE(verified);
  // A descriptor the service holds without close-on-exec, as sockets of the
  // runtime are.
  std::FILE* stray = std::fopen(SAMPLE_CORE_PATH, "r");
  auto core = launch(verified->file, SAMPLE_CORE_PATH, "fds");
  ASSERT_TRUE(core);
  LogBuffer logs;
  run_log_reader(std::move(core->stderr_read), logs);
  os::terminate_and_wait(*core);
  std::fclose(stray);
  const std::string body = logs.render_logs();
  // 0 and 1 as the test runner has them, or /dev/null; 2 the pipe.
  EXPECT_EQ(body, "fds 0,1,2\n");
}

// What the core inherits is clean: not the service's systemd socket, and
// /dev/null for a standard input or output the service does not have open
// for it (closed, or taken by a descriptor the exec closes), so that the
// core's first opened file cannot become its output.
TEST(HashedFileRuns, TheCoreInheritsNoNotifySocketAndDevNullForAbsentStreams) {
  auto verified = verify_program(SAMPLE_CORE_PATH, test::sample_core_digest());
  ASSERT_TRUE(verified);
  const auto run_script = [&](const std::string& script) {
    auto core = launch(verified->file, SAMPLE_CORE_PATH, script);
    EXPECT_TRUE(core);
    if (!core) return std::string();
    LogBuffer logs;
    run_log_reader(std::move(core->stderr_read), logs);
    os::terminate_and_wait(*core);
    return logs.render_logs();
  };

  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  setenv("VELTRIN_KEPT", "yes", 1);
  EXPECT_EQ(run_script("env:NOTIFY_SOCKET"), "NOTIFY_SOCKET unset\n");
  EXPECT_EQ(run_script("env:VELTRIN_KEPT"), "VELTRIN_KEPT=yes\n");
  unsetenv("NOTIFY_SOCKET");
  unsetenv("VELTRIN_KEPT");

  const int saved_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  const std::string closed = run_script("stdio");
  // Descriptor 0 taken by a file of the service's, close-on-exec.
  const int stray = open(SAMPLE_CORE_PATH, O_RDONLY | O_CLOEXEC);
  const std::string taken = run_script("stdio");
  close(stray);
  if (saved_in >= 0) dup2(saved_in, STDIN_FILENO);
  if (saved_out >= 0) dup2(saved_out, STDOUT_FILENO);
  if (saved_in >= 0) close(saved_in);
  if (saved_out >= 0) close(saved_out);
  EXPECT_EQ(stray, STDIN_FILENO);
  EXPECT_EQ(closed, "stdin=/dev/null stdout=/dev/null\n");
  EXPECT_EQ(taken, "stdin=/dev/null stdout=/dev/null\n");
}

TEST(HashedFileRuns, TheCoreSeesItsOwnFileAsItsExecutable) {
  const std::string path = copy_sample_core("core-that-names-itself");
  LogBuffer logs;
  ProcessSlot slot(logs, test::sample_core_digest());
  ASSERT_EQ(slot.start_core({path, "exe"}), "");
  EXPECT_TRUE(test::eventually([&] {
    return logs.render_logs() == "exe=" + std::filesystem::canonical(path).string() + "\n";
  })) << logs.render_logs();
  slot.stop_core();
}

// The owner of a copy of the trusted core changes it in place (same inode)
// right after the service has hashed it and before the launch. Whatever the
// change, the bytes written never run: the start is refused and the core
// already running stays.
TEST(HashedFileRuns, AnInPlaceRewriteAfterHashingNeverRuns) {
  struct Case {
    const char* name;
    // Acts on the file between hashing and launch; may return a descriptor
    // to keep open until the start has answered.
    int (*rewrite)(const std::string& path);
    bool empty_digest;
  };
  static const Case cases[] = {
      {"another program written into the same inode",
       [](const std::string& path) {
         const std::string other = test::read_file("/bin/sh");
         const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
         EXPECT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
         close(fd);
         return -1;
       },
       false},
      {"one byte changed in place",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY);
         EXPECT_EQ(pwrite(fd, "\x90", 1, 4096), 1);
         close(fd);
         return -1;
       },
       false},
      {"a writer left open to write after the launch",
       [](const std::string& path) { return open(path.c_str(), O_WRONLY); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = copy_sample_core("rewritten-core");
    LogBuffer logs;
    ProcessSlot slot(logs, test::sample_core_digest());
    ASSERT_EQ(slot.start_core({SAMPLE_CORE_PATH, "pid;sleep:60000"}), "");
    test::ProcessProbe running(test::wait_for_pid(logs));

    int held = -1;
    slot.set_after_verification([&](const std::string&) { held = c.rewrite(path); });
    const std::string reply = slot.start_core({path, "err:the hashed core ran\n"});
    slot.set_after_verification({});
    const std::string rewritten_digest = file_sha256(path).value();
    if (held >= 0) {
      // Still a writer: the bytes it writes now change no running program.
      EXPECT_EQ(pwrite(held, "\x90", 1, 4096), 1);
      close(held);
    }

    EXPECT_EQ(reply, refusal_text(c.empty_digest ? "" : rewritten_digest, test::sample_core_digest()));
    EXPECT_TRUE(running.running());
    EXPECT_TRUE(slot.holds_core());
    EXPECT_EQ(logs.render_logs().find("sh:"), std::string::npos) << logs.render_logs();
    slot.stop_core();
    EXPECT_FALSE(running.running());
  }
}

TEST(HashedFileRuns, AnUntouchedFileStillStartsThroughTheSameHook) {
  const std::string path = copy_sample_core("untouched-core");
  LogBuffer logs;
  ProcessSlot slot(logs, test::sample_core_digest());
  bool called = false;
  slot.set_after_verification([&](const std::string& seen) { called = seen == path; });
  ASSERT_EQ(slot.start_core({path, "err:the hashed core ran\n;sleep:60000"}), "");
  EXPECT_TRUE(called);
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "the hashed core ran\n"; }));
  // Once it runs, the kernel keeps every writer off its file.
  EXPECT_LT(open(path.c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, ETXTBSY);
  slot.stop_core();
}
#endif

}  // namespace
}  // namespace hub
