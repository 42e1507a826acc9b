// Verification of a program file by its SHA-256 digest against the one
// digest the service trusts.
#pragma once

#include <string>
#include <string_view>

#include "os/os.h"

namespace hub {

// What a start answers when it cannot wait for its verification: too many
// others are under way, or its file gave way to a smaller one.
inline constexpr char TOO_MANY_STARTS[] =
    "Too many starts are being verified at once; try again once one of them has been answered.";

// The reply to a start that comes after the end of the service began; it
// hardly reaches anyone, as the process ends right after.
inline constexpr char SERVICE_ENDING_TEXT[] = "the service is stopping";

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

// Opens `path` and checks where it is, unread: a refusal with the empty
// digest when either fails, like a file that cannot be opened.
os::Result<VerifiedProgram, StartRefusal> open_program(std::string_view path, std::string_view expected);

// The opened program when `digest`, that of its whole content, equals
// `expected`; otherwise the refusal. A mismatch quotes the file's digest
// only when every local user may read the file: any other answers like an
// unreadable file, so that a caller learns only whether the file is the
// public, pinned program.
os::Result<VerifiedProgram, StartRefusal> judge_digest(VerifiedProgram opened, const os::Result<std::string>& digest,
                                                       std::string_view expected);

// open_program, handle_sha256 and judge_digest in one, on the caller's
// thread.
os::Result<VerifiedProgram, StartRefusal> verify_program(std::string_view path,
                                                         std::string_view expected);

// The refusal for a file whose digest is `digest` (empty when it could not
// be read), told only when `readable_by_everyone`.
std::string mismatch_text(std::string_view digest, bool readable_by_everyone, std::string_view expected);

}  // namespace hub
