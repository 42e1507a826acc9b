/*
 * Checks a program file in separate steps: opening and placement, hashing, then judging the
 * digest. A caller can therefore do the hashing its own way between open_program and judge_digest,
 * as ProcessSlot does, while verify_program runs all three in a row. One open handle passes
 * through the steps, and each failure becomes a StartRefusal.
 */
#include "supervision/verification.h"

#include <array>

#include "crypto/sha256.h"

namespace hub {

os::Result<std::string> handle_sha256(const os::Handle& file) {
  Sha256 sha;
  std::array<std::byte, HASH_READ_CHUNK> buffer;
  for (;;) {
    auto read = os::read_some(file, buffer);
    if (!read) return read.error();
    if (*read == 0) break;
    // Only the bytes just read are hashed, since the rest of the buffer may be left from an
    // earlier read: 5000 bytes could arrive as 4096 and then 904.
    if (!sha.update(std::span(buffer).first(*read))) return os::OsError{};
  }
  auto digest = sha.finish();
  if (!digest) return os::OsError{};
  return sha256_hex(*digest);
}

os::Result<std::string> file_sha256(std::string_view path) {
  auto file = os::open_program_file(path);
  if (!file) return os::OsError{file.error().os_code};
  return handle_sha256(*file);
}

std::string refusal_text(std::string_view digest, std::string_view expected) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += expected;
  text += ".";
  return text;
}

os::Result<VerifiedProgram, StartRefusal> open_program(std::string_view path, std::string_view expected) {
  auto file = os::open_program_file(path);
  if (!file) return StartRefusal{file.error().kind, refusal_text("", expected)};
  auto placement = os::check_program_placement(*file, path);
  if (!placement) return StartRefusal{placement.error().kind, refusal_text("", expected)};
  return VerifiedProgram{std::move(*file), std::move(*placement)};
}

os::Result<VerifiedProgram, StartRefusal> judge_digest(VerifiedProgram opened, const os::Result<std::string>& digest,
                                                       std::string_view expected) {
  using os::RefusalKind;
  if (!digest) return StartRefusal{RefusalKind::unreadable, refusal_text("", expected)};
  // The comparison is exact, so `expected` must be 64 lower-case hex characters; any other length
  // matches no file.
  if (digest->size() != 64 || *digest != expected)
    return StartRefusal{RefusalKind::digest_mismatch,
                        mismatch_text(*digest, opened.placement.readable_by_everyone, expected)};
  return opened;
}

os::Result<VerifiedProgram, StartRefusal> verify_program(std::string_view path, std::string_view expected) {
  auto opened = open_program(path, expected);
  if (!opened) return opened.error();
  auto digest = handle_sha256(opened->file);
  // A failed hash is passed on too, because judge_digest turns it into the `unreadable` refusal.
  return judge_digest(std::move(*opened), digest, expected);
}

std::string mismatch_text(std::string_view digest, bool readable_by_everyone, std::string_view expected) {
  // A withheld digest becomes empty, which gives the same text as a failed read.
  return refusal_text(readable_by_everyone ? digest : std::string_view(), expected);
}

}  // namespace hub
