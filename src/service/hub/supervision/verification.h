// Verification of a program file by its SHA-256 digest against the one
// digest the service trusts.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"

namespace hub {

// Bytes read per call while hashing.
inline constexpr std::size_t HASH_READ_CHUNK = 4096;

// The digest of the whole file as 64 lower-case hex characters, or an error
// when the file cannot be opened or read.
os::Result<std::string> file_sha256(std::string_view path);

// Hashes an already open file from its current position to its end.
os::Result<std::string> handle_sha256(const os::Handle& file);

// A file that passed verification, still open so that the file that was
// hashed is the one that runs.
struct VerifiedProgram {
  os::ProgramFile file;
  os::ProgramPlacement placement;  // what the core is started as
};

// A refused start: the rule it broke and the text it answers with.
struct StartRefusal {
  os::RefusalKind kind = os::RefusalKind::unreadable;
  std::string text;
};

// The text a refused start answers with; `digest` is empty when the file
// could not be read, or is not one every local user may read.
std::string refusal_text(std::string_view digest, std::string_view expected);

// Opens and hashes `path`; yields the open file when its digest equals
// `expected`, otherwise the refusal. A file that fails its placement check
// is refused unread, like a file that cannot be opened. A mismatch quotes
// the file's digest only when every local user may read the file: any
// other answers like an unreadable file, so that a caller learns only
// whether the file is the public, pinned program.
os::Result<VerifiedProgram, StartRefusal> verify_program(std::string_view path,
                                                         std::string_view expected);

// The refusal for a file whose digest is `digest` (empty when it could not
// be read), told only when `readable_by_everyone`.
std::string mismatch_text(std::string_view digest, bool readable_by_everyone, std::string_view expected);

}  // namespace hub
