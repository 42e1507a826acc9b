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
  os::Handle file;
};

// The text a refused start answers with; `digest` is empty when the file
// could not be read.
std::string refusal_text(std::string_view digest, std::string_view expected);

// Opens and hashes `path`; yields the open file when its digest equals
// `expected`, otherwise the refusal text. A file or folder that others than
// administrators may write is refused unread, like a file that cannot be
// opened.
os::Result<VerifiedProgram, std::string> verify_program(std::string_view path,
                                                        std::string_view expected);

}  // namespace hub
