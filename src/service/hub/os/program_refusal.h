// Why a program file was refused, as a verdict rather than a text: the OS
// layer names the rule that failed, and whoever answers the start (or
// records it) writes its own words for it.
#pragma once

#include <cstdint>

namespace hub::os {

// The rule a start broke.
enum class RefusalKind : std::uint8_t {
  unreadable,        // missing, not the service's to open, or a read failed
  path_form,         // a path form the service never opens (a NUL byte; on Windows
                     // anything but a local drive-letter path)
  not_regular_file,  // a folder, device, FIFO or socket
  file_system,       // a file system or mount no core runs from
  placement,         // the file or a folder that leads to it may be changed by others
  changed,           // no longer the file that was checked: opened for writing,
                     // replaced or moved since
  digest_mismatch,   // the content is not the trusted program's
  too_many_starts,   // given by the process slot alone: too many starts under way
};

// A refusal of the program file with the system's own code where a system
// call failed (0 where a rule, not a call, refused).
struct ProgramRefusal {
  RefusalKind kind = RefusalKind::unreadable;
  std::uint32_t os_code = 0;
};

}  // namespace hub::os
