// An open directory stream that closes itself (the Linux files of the OS layer).
#pragma once

#include <dirent.h>

#include <memory>

namespace hub::os {

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

inline Directory open_directory(const char* path) { return Directory(opendir(path)); }

}  // namespace hub::os
