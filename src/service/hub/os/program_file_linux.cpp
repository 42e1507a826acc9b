// The program file on Linux: reached in the service's own view of the file
// system, on a file system that keeps the file as written, placed where
// only administrators can change it or what leads to it, and only then
// opened for reading.
#include "os/os.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "os/access_acl_linux.h"

namespace hub::os {

namespace {

ProgramRefusal refusal(RefusalKind kind, int code = 0) { return ProgramRefusal{kind, static_cast<std::uint32_t>(code)}; }

// A system call on the file failed.
ProgramRefusal unreadable() { return refusal(RefusalKind::unreadable, errno); }

// openat2: without it (kernels before 5.6) every open fails, which refuses
// the start rather than resolve a path the old way.
int open_resolved(int folder, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// A file system a program may not run from, by its statfs magic number.
struct RefusedFileSystem {
  std::uint32_t magic;
  const char* name;
};

// The file systems no core is started from:
//  - the kernel's pseudo file systems, whose "files" are interfaces
//    (some never end, some are gigabytes of zeros) and not programs;
//  - network, cluster and FUSE file systems, whose content another machine
//    or an ordinary user's process serves and may change under a running
//    image;
//  - file systems that keep no owner or mode of their own (FAT, exFAT) and
//    the optical-disc formats, whose files belong to whoever the mount
//    names: removable media, written elsewhere.
// Mounts marked nosuid, which user and removable-media mounts carry, are
// refused whatever their type. Local disks (ext4, XFS, Btrfs, F2FS, ZFS
// and the like), tmpfs and overlayfs are allowed.
constexpr RefusedFileSystem REFUSED_FILE_SYSTEMS[] = {
    {0x9fa0, "proc"},
    {0x62656572, "sysfs"},
    {0x64626720, "debugfs"},
    {0x74726163, "tracefs"},
    {0x73636673, "securityfs"},
    {0xf97cff8c, "selinuxfs"},
    {0x43415d53, "smackfs"},
    {0x5a3c69f0, "apparmorfs"},
    {0x27e0eb, "cgroup"},
    {0x63677270, "cgroup2"},
    {0x7655821, "resctrl"},
    {0xcafe4a11, "bpf"},
    {0x62656570, "configfs"},
    {0xde5e81e4, "efivarfs"},
    {0x6165676c, "pstore"},
    {0x42494e4d, "binfmt_misc"},
    {0x1cd1, "devpts"},
    {0x19800202, "mqueue"},
    {0x958458f6, "hugetlbfs"},
    {0x65735543, "fusectl"},
    {0x9fa1, "openpromfs"},
    {0x9fa2, "usbdevfs"},
    {0xabba1974, "xenfs"},
    {0x6c6f6f70, "binderfs"},
    {0x6e736673, "nsfs"},
    {0x67596969, "rpc_pipefs"},
    {0x6e667364, "nfsd"},
    {0x6969, "nfs"},
    {0x517b, "smb"},
    {0xff534d42, "cifs"},
    {0xfe534d42, "smb2"},
    {0x564c, "ncp"},
    {0x73757245, "coda"},
    {0x5346414f, "afs"},
    {0x6b414653, "kafs"},
    {0x00c36400, "ceph"},
    {0x01021997, "9p"},
    {0x7461636f, "ocfs2"},
    {0x01161970, "gfs2"},
    {0x0bd00bd0, "lustre"},
    {0x47504653, "gpfs"},
    {0x20030528, "orangefs"},
    {0x00c0ffee, "hostfs"},
    {0x786f4256, "vboxsf"},
    {0x65735546, "fuse"},
    {0x4d44, "vfat"},
    {0x2011bab0, "exfat"},
    {0x9660, "iso9660"},
    {0x15013346, "udf"},
};

// Refuses a file on a file system or mount no core runs from.
Result<void, ProgramRefusal> check_file_system(int fd) {
  struct statfs system {};
  if (fstatfs(fd, &system) != 0) return unreadable();
  for (const auto& refused : REFUSED_FILE_SYSTEMS)
    if (static_cast<std::uint32_t>(system.f_type) == refused.magic) return refusal(RefusalKind::file_system);
  struct statvfs mount {};
  if (fstatvfs(fd, &mount) != 0) return unreadable();
  if (mount.f_flag & ST_NOSUID) return refusal(RefusalKind::file_system);
  return {};
}

bool owned_by_administrator(const struct stat& info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

// The file and every folder from the root down to it: an administrator's,
// and writable by nobody else at all. A sticky folder everyone may write
// still takes new entries, and a core that looks beside its own folder
// ($ORIGIN/../lib) would find them. An ACL entry that lets another user
// write shows in the group bits, which hold the ACL's mask.
bool trusted(const struct stat& info) {
  return owned_by_administrator(info) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether every local user may use the file or folder in the way of
// `permission` (ACL_READ or ACL_SEARCH): the owner, the group and others
// by the mode, and every entry of an extended ACL.
bool everyone_may(int fd, const struct stat& info, unsigned permission) {
  const mode_t all = permission == ACL_READ ? (S_IRUSR | S_IRGRP | S_IROTH) : (S_IXUSR | S_IXGRP | S_IXOTH);
  return (info.st_mode & all) == all && access_acl_grants_everyone(fd, permission);
}

constexpr std::uint64_t NO_LINKS = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// The placement of the file reached as `fd`, whose status is `file`.
Result<ProgramPlacement, ProgramRefusal> check_placement(int fd, const struct stat& file) {
  if (!trusted(file)) return refusal(RefusalKind::placement);

  // The kernel's name for the file is where it is now, links resolved; a
  // file unlinked since it was reached no longer has it and is refused.
  char name[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(link.c_str(), name, PATH_MAX);
  if (length <= 0) return length < 0 ? unreadable() : refusal(RefusalKind::changed, ENOENT);
  const std::string canonical(name, static_cast<std::size_t>(length));
  if (canonical.front() != '/') return refusal(RefusalKind::changed, ENOENT);

  // Down from the root one folder at a time, through no link of any kind:
  // the folders checked are the ones that lead to the file now, and a path
  // that no longer leads there means the file moved.
  int raw = open_resolved(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, NO_LINKS);
  if (raw < 0) return unreadable();
  Handle folder(raw);
  bool searchable_by_all = true;
  std::size_t start = 1;
  for (;;) {
    const int folder_fd = static_cast<int>(folder.get());
    struct stat held {};
    if (fstat(folder_fd, &held) != 0) return unreadable();
    if (!trusted(held)) return refusal(RefusalKind::placement);
    searchable_by_all = searchable_by_all && everyone_may(folder_fd, held, ACL_SEARCH);
    const std::size_t slash = canonical.find('/', start);
    const std::string component = canonical.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty()) return refusal(RefusalKind::changed, ENOENT);
    if (slash == std::string::npos) {
      const int entry = open_resolved(folder_fd, component.c_str(), O_PATH | O_CLOEXEC, NO_LINKS);
      if (entry < 0) return refusal(RefusalKind::changed, errno);
      Handle entry_handle(entry);
      struct stat found {};
      if (fstat(entry, &found) != 0) return unreadable();
      if (found.st_dev != file.st_dev || found.st_ino != file.st_ino) return refusal(RefusalKind::changed, ENOENT);
      break;
    }
    raw = open_resolved(folder_fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, NO_LINKS);
    if (raw < 0) return refusal(RefusalKind::changed, errno);
    folder = Handle(raw);
    start = slash + 1;
  }
  return ProgramPlacement{canonical, {}, searchable_by_all && everyone_may(fd, file, ACL_READ)};
}

}  // namespace

Result<ProgramFile, ProgramRefusal> open_program(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return refusal(RefusalKind::path_form, EINVAL);
  const std::string name(path);
  // Reached, not opened: an O_PATH descriptor calls no driver and waits for
  // no writer, so a device node or FIFO is judged without being opened
  // (opening some devices acts: a tape rewinds, a watchdog arms). No magic
  // link is followed: /proc/PID/root, /proc/PID/cwd and /proc/PID/fd/N lead
  // into another process's view of the file system.
  const int raw = open_resolved(AT_FDCWD, name.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS);
  if (raw < 0) return unreadable();
  Handle reached(raw);
  struct stat info {};
  if (fstat(raw, &info) != 0) return unreadable();
  if (!S_ISREG(info.st_mode)) return refusal(RefusalKind::not_regular_file);
  if (auto system = check_file_system(raw); !system) return system.error();
  auto placement = check_placement(raw, info);
  if (!placement) return placement.error();

  // Only now opened for reading, through the service's own descriptor, and
  // it must still be the file that was judged.
  const std::string link = "/proc/self/fd/" + std::to_string(raw);
  const int fd = ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable();
  Handle file(fd);
  struct stat opened {};
  if (fstat(fd, &opened) != 0) return unreadable();
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) return refusal(RefusalKind::changed);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unreadable();
  return ProgramFile{std::move(file), std::move(*placement)};
}

}  // namespace hub::os
