// The file that was hashed is the file that runs, whatever happens to its
// path in between.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>

#include "supervision/log_reader.h"
#include "supervision/verification.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

#ifndef _WIN32
TEST(HashedFileRuns, ReplacingThePathAfterVerificationChangesNothing) {
  const std::string path = test::data_path("swapped-core");
  test::write_file(path, test::read_file(SAMPLE_CORE_PATH));
  chmod(path.c_str(), 0755);
  auto verified = verify_program(path, test::sample_core_digest());
  ASSERT_TRUE(verified) << verified.error();

  // Another program takes the name between the check and the run.
  std::remove(path.c_str());
  test::write_file(path, "#!/bin/sh\necho impostor >&2\n");

  auto core = os::launch_core(verified->file, path, "err:the verified core ran\n");
  ASSERT_TRUE(core) << core.error();
  LogBuffer logs;
  run_log_reader(std::move(core->stderr_read), logs);
  EXPECT_EQ(logs.render_logs(), "the verified core ran\n");
  os::terminate_and_wait(core->process);
}

TEST(HashedFileRuns, TheCoreGetsOnlyTheThreeStandardDescriptors) {
  auto verified = verify_program(SAMPLE_CORE_PATH, test::sample_core_digest());
  ASSERT_TRUE(verified);
  // A descriptor the service holds without close-on-exec, as sockets of the
  // runtime are.
  std::FILE* stray = std::fopen(SAMPLE_CORE_PATH, "r");
  auto core = os::launch_core(verified->file, SAMPLE_CORE_PATH, "fds");
  ASSERT_TRUE(core);
  LogBuffer logs;
  run_log_reader(std::move(core->stderr_read), logs);
  os::terminate_and_wait(core->process);
  std::fclose(stray);
  const std::string body = logs.render_logs();
  // 0 and 1 as the test runner has them (possibly absent), 2 the pipe.
  EXPECT_TRUE(body == "fds 0,1,2\n" || body == "fds 1,2\n" || body == "fds 0,2\n" || body == "fds 2\n") << body;
}
#endif

}  // namespace
}  // namespace hub
