// Where a core may be started from on POSIX: only a file reached in the
// service's own view of the file system, through folders that only
// administrators own, on a local disk; and a refusal that tells the digest
// only of a file every local user may read.
#ifndef _WIN32
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "supervision/process_slot.h"
#include "supervision/verification.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

using test::data_path;
using test::write_file;

const std::string ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string OTHER_DIGEST(64, 'a');
constexpr uid_t NOBODY = 65534;

std::string make_folder(const std::string& name, mode_t mode, uid_t owner = 0) {
  std::string folder = data_path(name + "-XXXXXX");
  EXPECT_NE(mkdtemp(folder.data()), nullptr);
  if (geteuid() == 0) EXPECT_EQ(chown(folder.c_str(), owner, 0), 0);
  EXPECT_EQ(chmod(folder.c_str(), mode), 0);
  return folder;
}

std::string write_abc(const std::string& path, mode_t mode) {
  write_file(path, "abc");
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

std::string copy_sample_core(const std::string& path, mode_t mode) {
  write_file(path, test::read_file(SAMPLE_CORE_PATH));
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

// Runs `body` on a thread of its own in a mount namespace of its own, set up
// by `setup`, which nothing else in the process sees; `body` gets the
// thread's id. The namespace goes with the thread.
void in_own_mount_namespace(const std::function<void()>& setup, const std::function<void(pid_t)>& body) {
  std::promise<pid_t> ready;
  std::promise<void> done;
  std::thread owner([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ADD_FAILURE() << "no mount namespace of the test's own: " << std::strerror(errno);
      ready.set_value(-1);
      return;
    }
    setup();
    ready.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const pid_t tid = ready.get_future().get();
  if (tid > 0) body(tid);
  if (tid > 0) done.set_value();
  owner.join();
}

// A user's own mount namespace holds a tmpfs over a folder and, in it, a
// bind mount of the sample core's folder. In the service's view the same
// text leads through a link to the real folder, so the file, the digest and
// every folder the old check looked at were the real ones; the core would
// then have found itself through the user's mounts.
TEST(Placement, AStartThroughAnotherMountNamespaceIsRefusedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts: run as root";
  const std::string core_folder = std::filesystem::path(SAMPLE_CORE_PATH).parent_path();
  const std::string cover = make_folder("namespace", 0755);
  ASSERT_EQ(symlink(core_folder.c_str(), (cover + "/bound").c_str()), 0);
  in_own_mount_namespace(
      [&] {
        EXPECT_EQ(mount("none", cover.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        EXPECT_EQ(mkdir((cover + "/bound").c_str(), 0755), 0);
        EXPECT_EQ(mount(core_folder.c_str(), (cover + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
      },
      [&](pid_t tid) {
        const std::string through = "/proc/" + std::to_string(tid) + "/root" + cover + "/bound/sample-core";
        const int open_core = open(SAMPLE_CORE_PATH, O_RDONLY | O_CLOEXEC);
        const std::string forms[] = {
            through,
            "/proc/self/root" + std::string(SAMPLE_CORE_PATH),
            "/proc/" + std::to_string(tid) + "/cwd/" + SAMPLE_CORE_PATH,
            "/proc/self/fd/" + std::to_string(open_core),
        };
        for (const std::string& path : forms) {
          LogBuffer logs;
          ProcessSlot slot(logs, test::sample_core_digest());
          EXPECT_EQ(slot.start_core({path, "err:started\n"}), refusal_text("", test::sample_core_digest())) << path;
          EXPECT_FALSE(slot.holds_core()) << path;
        }
        close(open_core);
      });
  unlink((cover + "/bound").c_str());
  rmdir(cover.c_str());
}

TEST(Placement, ACoreStartedThroughALinkGetsItsCanonicalPathAsArgv0) {
  // The link is in another user's folder: they could repoint it once the
  // core runs, so the core must not know itself by it.
  const std::string users = make_folder("users-links", 0755, NOBODY);
  const std::string link = users + "/core-link";
  ASSERT_EQ(symlink(SAMPLE_CORE_PATH, link.c_str()), 0);
  LogBuffer logs;
  ProcessSlot slot(logs, test::sample_core_digest());
  ASSERT_EQ(slot.start_core({link, "argv0"}), "");
  const std::string canonical = std::filesystem::canonical(SAMPLE_CORE_PATH).string();
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "argv0=" + canonical + "\n"; }))
      << logs.render_logs();
  slot.stop_core();
  unlink(link.c_str());
  rmdir(users.c_str());
}

// Every folder from the root down must be an administrator's; one above the
// file's own may be writable by others only when it is sticky, so that
// nobody else can rename or replace what leads to the file.
TEST(Placement, EveryFolderAboveTheFileIsAnAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "changes owners: run as root";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool accepted;
  };
  const Case cases[] = {
      {"root's folder", 0755, 0, true},
      {"root's sticky folder everyone may write", 01777, 0, true},
      {"root's folder everyone may write", 0777, 0, false},
      {"root's folder its group may write", 0775, 0, false},
      {"another user's folder", 0755, NOBODY, false},
      {"another user's private folder", 0711, NOBODY, false},
  };
  for (const Case& c : cases) {
    const std::string above = make_folder("above", c.mode, c.owner);
    const std::string own = above + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    const std::string file = write_abc(own + "/core", 0755);
    auto verified = verify_program(file, ABC_DIGEST);
    if (c.accepted) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().text, refusal_text("", ABC_DIGEST)) << c.name;
    }
    unlink(file.c_str());
    rmdir(own.c_str());
    rmdir(above.c_str());
  }
}

// The digest of a file some local user may not read is not told: a missing
// file and a private one answer alike. Such a file still starts when it is
// the pinned program.
TEST(Placement, OnlyAFileEveryoneMayReadHasItsDigestTold) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    bool told;
  };
  const Case cases[] = {
      {"everyone may read", 0755, 0644, true},
      {"a root-only file", 0755, 0600, false},
      {"a file in a private folder", 0700, 0644, false},
      {"a file in a folder others may not search", 0754, 0644, false},
  };
  for (const Case& c : cases) {
    const std::string folder = make_folder("readers", c.folder_mode);
    const std::string file = write_abc(folder + "/core", c.file_mode);
    auto refused = verify_program(file, OTHER_DIGEST);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text, refusal_text(c.told ? ABC_DIGEST : "", OTHER_DIGEST)) << c.name;
    unlink(file.c_str());
    rmdir(folder.c_str());
  }

  const std::string folder = make_folder("private-core", 0700);
  const std::string core = copy_sample_core(folder + "/core", 0700);
  LogBuffer logs;
  ProcessSlot slot(logs, test::sample_core_digest());
  ASSERT_EQ(slot.start_core({core, "err:private core\n;sleep:60000"}), "");
  EXPECT_TRUE(test::eventually([&] { return logs.render_logs() == "private core\n"; })) << logs.render_logs();
  slot.stop_core();
  unlink(core.c_str());
  rmdir(folder.c_str());
}

// The kernel's pseudo-files are refused before a byte is read: some never
// end, /proc/self/pagemap is hundreds of gigabytes of zeros.
TEST(Placement, KernelPseudoFilesAreRefusedAtOnce) {
  std::vector<std::string> paths = {"/proc/version", "/proc/self/pagemap", "/proc/self/status"};
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                                "/sys/kernel/profiling"})
    if (access(candidate, R_OK) == 0) paths.push_back(candidate);
  ASSERT_GT(paths.size(), 3u) << "no readable file under /sys";
  for (const std::string& path : paths) {
    auto refused = verify_program(path, OTHER_DIGEST);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, refusal_text("", OTHER_DIGEST)) << path;
  }
}

// A nosuid mount, as user and removable-media mounts are, is refused; the
// same tmpfs mounted without it is not.
TEST(Placement, AFileOnANosuidMountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts: run as root";
  const std::string point = make_folder("mounts", 0755);
  // The namespace is the thread's own, so the check runs on that thread.
  for (const unsigned long flags : {0UL, static_cast<unsigned long>(MS_NOSUID)}) {
    std::string reply;
    bool accepted = false;
    std::thread checker([&] {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(mount("none", point.c_str(), "tmpfs", flags, "mode=0755"), 0) << std::strerror(errno);
      write_abc(point + "/core", 0755);
      auto verified = verify_program(point + "/core", ABC_DIGEST);
      accepted = static_cast<bool>(verified);
      if (!verified) reply = verified.error().text;
    });
    checker.join();
    if (flags == 0) {
      EXPECT_TRUE(accepted) << reply;
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(reply, refusal_text("", ABC_DIGEST));
    }
  }
  rmdir(point.c_str());
}

// Without openat2 (kernels before 5.6, or a filter that hides it) no path
// can be resolved in the service's own view: the start is refused rather
// than resolved the old way.
TEST(Placement, WithoutOpenat2EveryStartIsRefused) {
  const std::string digest = test::sample_core_digest();
  std::string reply;
  std::thread hidden([&] {
    // On this thread only: openat2 fails with ENOSYS.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0) << std::strerror(errno);
    auto verified = verify_program(SAMPLE_CORE_PATH, digest);
    reply = verified ? std::string("accepted") : verified.error().text;
  });
  hidden.join();
  EXPECT_EQ(reply, refusal_text("", digest));
}

}  // namespace
}  // namespace hub
#endif
