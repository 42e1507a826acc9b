// The build's staging of the sample core: into a folder of its own making
// below folders nobody else may write, never into one another user made
// first or one below a folder everyone may write.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "supervision_helpers.h"

namespace hub {
namespace {

constexpr uid_t NOBODY = 65534;

// Runs the staging step into `folder`; its exit status and what it said,
// its white space (CMake wraps its messages) made single spaces.
std::pair<int, std::string> stage_into(const std::string& folder) {
  const std::string output = folder + ".out";
  const std::string command = std::string("'") + CMAKE_COMMAND_PATH + "' -DCORE='" + SAMPLE_CORE_PATH +
                              "' -DDIR='" + folder + "' -P '" + STAGE_SAMPLE_CORE_SCRIPT + "' >'" + output +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  std::string said;
  for (const char c : test::read_file(output)) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!said.empty() && said.back() != ' ')) said.push_back(space ? ' ' : c);
  }
  unlink(output.c_str());
  return {status, said};
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

TEST(StagingFolder, IsMadeFreshAndRefusedWhenAnotherUserCouldHaveMadeOrChangedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "changes owners: run as root";
  std::string base = test::data_path("staging-XXXXXX");
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);

  // Made by the step itself: staged.
  const std::string fresh = base + "/fresh";
  auto [made, made_said] = stage_into(fresh);
  EXPECT_EQ(made, 0) << made_said;
  EXPECT_TRUE(exists(fresh + "/sample-core")) << made_said;

  struct Case {
    const char* name;
    std::string folder;
    const char* reason;
  };
  const std::string taken = base + "/taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  ASSERT_EQ(chown(taken.c_str(), NOBODY, NOBODY), 0);
  const std::string open_to_all = base + "/open";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
  const std::string linked = base + "/linked";
  ASSERT_EQ(symlink(fresh.c_str(), linked.c_str()), 0);
  const Case cases[] = {
      {"another user made it first", taken, "belongs to user 65534"},
      {"below a sticky folder everyone may write", open_to_all + "/staging", "may write it (mode 1777)"},
      {"a link to a folder", linked, "is not a folder"},
  };
  for (const Case& c : cases) {
    auto [status, said] = stage_into(c.folder);
    EXPECT_NE(status, 0) << c.name;
    EXPECT_NE(said.find("is refused"), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
  }
  EXPECT_FALSE(exists(taken + "/sample-core"));
  EXPECT_FALSE(exists(open_to_all + "/staging"));

  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace hub
#endif
