// The program file on POSIX (Linux): opened in the service's own view of the
// file system, on a file system that keeps the file as written, and placed
// where only administrators can change it or what leads to it.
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

bool writable_by_others(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder above the file's own: an administrator's, and writable by
// others only when sticky, so that nobody else can rename or replace what
// leads to the file (/tmp is fine, a user's folder anywhere is not).
bool trusted_ancestor(const struct stat& info) {
  return owned_by_administrator(info) && (!writable_by_others(info) || (info.st_mode & S_ISVTX) != 0);
}

// The file's own folder, and the file: an administrator's, and writable by
// nobody else at all (a sticky world-writable folder still takes new files).
bool trusted_holder(const struct stat& info) { return owned_by_administrator(info) && !writable_by_others(info); }

constexpr std::uint64_t NO_LINKS = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

}  // namespace

Result<Handle, ProgramRefusal> open_program_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return refusal(RefusalKind::path_form, EINVAL);
  const std::string name(path);
  // Non-blocking, so that a FIFO without a writer or a device cannot hold
  // the open; then anything but a regular file is refused before a read.
  // No magic link is followed: /proc/PID/root, /proc/PID/cwd and
  // /proc/PID/fd/N lead into another process's view of the file system.
  const int fd = open_resolved(AT_FDCWD, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return unreadable();
  Handle file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) return unreadable();
  if (!S_ISREG(info.st_mode)) return refusal(RefusalKind::not_regular_file);
  if (auto system = check_file_system(fd); !system) return system.error();
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return unreadable();
  return file;
}

Result<ProgramPlacement, ProgramRefusal> check_program_placement(const Handle& program, std::string_view) {
  const int fd = static_cast<int>(program.get());
  struct stat file {};
  if (fstat(fd, &file) != 0) return unreadable();
  if (!trusted_holder(file)) return refusal(RefusalKind::placement);

  // The kernel's name for the open file is where it is now, links resolved;
  // a file unlinked since the open no longer has it and is refused below.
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
    struct stat held {};
    if (fstat(static_cast<int>(folder.get()), &held) != 0) return unreadable();
    searchable_by_all = searchable_by_all && (held.st_mode & S_IXOTH) != 0;
    const std::size_t slash = canonical.find('/', start);
    const std::string component = canonical.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (component.empty()) return refusal(RefusalKind::changed, ENOENT);
    if (slash == std::string::npos) {
      if (!trusted_holder(held)) return refusal(RefusalKind::placement);
      const int entry = open_resolved(static_cast<int>(folder.get()), component.c_str(), O_PATH | O_CLOEXEC, NO_LINKS);
      if (entry < 0) return refusal(RefusalKind::changed, errno);
      Handle entry_handle(entry);
      struct stat found {};
      if (fstat(entry, &found) != 0) return unreadable();
      if (found.st_dev != file.st_dev || found.st_ino != file.st_ino) return refusal(RefusalKind::changed, ENOENT);
      break;
    }
    if (!trusted_ancestor(held)) return refusal(RefusalKind::placement);
    raw = open_resolved(static_cast<int>(folder.get()), component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, NO_LINKS);
    if (raw < 0) return refusal(RefusalKind::changed, errno);
    folder = Handle(raw);
    start = slash + 1;
  }
  return ProgramPlacement{canonical, searchable_by_all && (file.st_mode & S_IROTH) != 0};
}

}  // namespace hub::os
