#include "supervision/verification.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "non_regular_files.h"
#endif

#include "crypto/sha256.h"
#include "supervision_helpers.h"

namespace hub {
namespace {

using test::data_path;
using test::write_file;

TEST(FileSha256, MatchesKnownDigestsAcrossChunkBoundaries) {
  // The two fixed vectors of FIPS 180-4.
  write_file(data_path("empty.bin"), "");
  write_file(data_path("abc.bin"), "abc");
  EXPECT_EQ(file_sha256(data_path("empty.bin")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256(data_path("abc.bin")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Chunked reads give the digest of the content hashed in one piece.
  for (std::size_t size : {4095, 4096, 4097, 8192}) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i * 31 + 7));
    Sha256 whole;
    whole.update(std::as_bytes(std::span(content)));
    static constexpr char digits[] = "0123456789abcdef";
    // Named: a range-for over a member of a temporary reads it after its end.
    const auto digest = whole.finish().value();
    std::string expected;
    for (auto byte : digest) {
      expected.push_back(digits[byte >> 4]);
      expected.push_back(digits[byte & 15]);
    }
    const std::string path = data_path("chunk" + std::to_string(size) + ".bin");
    write_file(path, content);
    EXPECT_EQ(file_sha256(path).value(), expected) << size << " bytes";
  }
}

const std::string EXPECTED(64, 'a');

TEST(VerifyProgram, RefusesFilesThatDoNotMatchWithBothDigests) {
  write_file(data_path("abc.bin"), "abc");
  auto refused = verify_program(data_path("abc.bin"), EXPECTED);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, os::RefusalKind::digest_mismatch);
  EXPECT_EQ(refused.error().text,
            "The SHA256 hash of the program requesting execution is: "
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            ". The helper program only allows execution of applications with the SHA256 hash: " +
                EXPECTED + ".");
}

TEST(VerifyProgram, RefusesUnreadablePathsWithAnEmptyDigest) {
  const std::string empty_digest =
      "The SHA256 hash of the program requesting execution is: . The helper program only allows "
      "execution of applications with the SHA256 hash: " + EXPECTED + ".";
  using os::RefusalKind;
  const std::pair<std::string, RefusalKind> cases[] = {
      {data_path("no-such-file"), RefusalKind::unreadable},
      {std::string(TEST_DATA_DIR), RefusalKind::not_regular_file},
      {std::string(), RefusalKind::unreadable},
      {std::string("a\0b", 3), RefusalKind::path_form},
  };
  for (const auto& [path, kind] : cases) {
    auto refused = verify_program(path, EXPECTED);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, empty_digest) << path;
    EXPECT_EQ(refused.error().kind, kind) << path;
  }
}

TEST(VerifyProgram, AcceptsTheMatchingFileAndKeepsItOpen) {
  write_file(data_path("abc.bin"), "abc");
  auto accepted =
      verify_program(data_path("abc.bin"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->file.valid());
  // Upper case never matches: the computed digest is lower case.
  EXPECT_FALSE(verify_program(data_path("abc.bin"),
                              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

#ifndef _WIN32
// Only a regular file is hashed. Each of these would block the open or the
// reads for good (a FIFO without or with a silent writer), never end
// (/dev/zero) or is no file at all; each is refused at once, unread.
TEST(VerifyProgram, RefusesEverythingButARegularFileAtOnce) {
  const std::string fifo = data_path("program-fifo");
  ASSERT_TRUE(test::make_fifo(fifo));
  const std::string held_fifo = data_path("program-fifo-with-writer");
  ASSERT_TRUE(test::make_fifo(held_fifo));
  const int writer = open(held_fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);

  const std::string socket_path = data_path("program-socket");
  const test::BoundUnixSocket listener(socket_path);
  ASSERT_TRUE(listener.bound());

  const std::string empty_digest = refusal_text("", EXPECTED);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), fifo, held_fifo,
                                   socket_path, std::string(TEST_DATA_DIR), std::string("/")}) {
    auto refused = verify_program(path, EXPECTED);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().text, empty_digest) << path;
  }
  close(writer);
}

// A program is run only from a file and folder that no one but root or the
// service's own user may write: anyone else could rewrite the file or put
// files beside it. Each case sets the file and folder up, then verifies a
// file whose digest matches.
TEST(VerifyProgram, RefusesAFileOrFolderThatOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "changes owners: run as root";
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    mode_t file_mode;
    uid_t file_owner;
    bool accepted;
  };
  const Case cases[] = {
      {"root's file in root's folder", 0755, 0, 0755, 0, true},
      {"read-only file in a private folder", 0700, 0, 0400, 0, true},
      {"group may write the file", 0755, 0, 0775, 0, false},
      {"others may write the file", 0755, 0, 0757, 0, false},
      {"another user owns the file", 0755, 0, 0755, nobody, false},
      {"group may write the folder", 0775, 0, 0755, 0, false},
      {"others may write the folder", 0757, 0, 0755, 0, false},
      {"sticky folder everyone may write", 01777, 0, 0755, 0, false},
      {"another user owns the folder", 0755, nobody, 0755, 0, false},
  };
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const Case& c : cases) {
    std::string folder = data_path("placement-XXXXXX");
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string file = folder + "/core";
    write_file(file, "abc");
    ASSERT_EQ(chown(file.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);

    auto verified = verify_program(file, abc_digest);
    if (c.accepted) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().text;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().text, refusal_text("", abc_digest)) << c.name;
      EXPECT_EQ(verified.error().kind, os::RefusalKind::placement) << c.name;
    }
    unlink(file.c_str());
    rmdir(folder.c_str());
  }
}

// The folder that counts is the one the opened file is in, not the one a
// link on the path is in.
TEST(VerifyProgram, JudgesTheFolderOfTheFileALinkLeadsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "changes owners: run as root";
  std::string trusted = data_path("trusted-XXXXXX");
  std::string open_to_all = data_path("open-XXXXXX");
  ASSERT_NE(mkdtemp(trusted.data()), nullptr);
  ASSERT_NE(mkdtemp(open_to_all.data()), nullptr);
  ASSERT_EQ(chmod(trusted.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const std::string& folder : {trusted, open_to_all}) write_file(folder + "/core", "abc");
  ASSERT_EQ(symlink((trusted + "/core").c_str(), (open_to_all + "/link").c_str()), 0);
  ASSERT_EQ(symlink((open_to_all + "/core").c_str(), (trusted + "/link").c_str()), 0);

  EXPECT_TRUE(verify_program(open_to_all + "/link", abc_digest)) << "leads into the trusted folder";
  auto refused = verify_program(trusted + "/link", abc_digest);
  ASSERT_FALSE(refused) << "leads into the folder everyone may write";
  EXPECT_EQ(refused.error().text, refusal_text("", abc_digest));

  for (const std::string& folder : {trusted, open_to_all}) {
    unlink((folder + "/core").c_str());
    unlink((folder + "/link").c_str());
    rmdir(folder.c_str());
  }
}
#endif

}  // namespace
}  // namespace hub
