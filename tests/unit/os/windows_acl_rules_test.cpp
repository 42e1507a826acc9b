// The rules for a Windows DACL read from its bytes: who may change a program
// or its folders, and whether everyone may read it.
#include "os/windows_acl_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::os::windows_acl {
namespace {

// SERVICE and OTHER_USER differ only in their last number, 1000 against 1001, so a comparison of
// anything less than the whole SID would mix them up.
const Sid SERVICE = *sid_from_text("S-1-5-21-1-2-3-1000");
const Sid OTHER_USER = *sid_from_text("S-1-5-21-1-2-3-1001");
const Sid EVERYONE = *sid_from_text("S-1-1-0");
const Sid CREATOR_OWNER = *sid_from_text("S-1-3-0");
const Sid ADMINISTRATORS = *sid_from_text("S-1-5-32-544");

constexpr std::uint8_t ALLOW = 0x0, DENY = 0x1, COMPOUND = 0x4, ALLOW_OBJECT = 0x5, ALLOW_CALLBACK = 0x9;
constexpr std::uint8_t INHERIT_ONLY = 0x08, OBJECT_AND_CONTAINER_INHERIT = 0x03;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000, GENERIC_ALL = 0x10000000, GENERIC_READ = 0x80000000;
// MODE_1777 holds all of READ_AND_EXECUTE and 0x10156 more: deleting, deleting children, and
// writing data, appended data and attributes of both kinds.
constexpr std::uint32_t READ_AND_EXECUTE = 0x1200a9, MODE_1777 = 0x1301ff;

// The type is a raw byte and not an enum, so that a case can also write a type that no system
// defines.
struct Entry {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t mask;
  Sid sid;
};

// Lowest byte first, as Windows keeps its numbers: 0x1200a9 in 4 bytes becomes a9 00 12 00.
void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An ACL's bytes as GetSecurityInfo hands them over.
std::vector<std::uint8_t> acl(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> body;
  for (const Entry& e : entries) {
    put(body, e.type, 1);
    put(body, e.flags, 1);
    // An entry's size counts its own 8 bytes of type, flags, size and mask as well as the SID.
    // EVERYONE's SID has 12 bytes, which gives 20.
    put(body, static_cast<std::uint32_t>(8 + e.sid.size()), 2);
    put(body, e.mask, 4);
    body.insert(body.end(), e.sid.begin(), e.sid.end());
  }
  // The header comes last because it holds the size and the number of the entries. Its 8 bytes
  // count in the size too, so a list with one entry for EVERYONE has 28 bytes.
  std::vector<std::uint8_t> out;
  put(out, 2, 1);
  put(out, 0, 1);
  put(out, static_cast<std::uint32_t>(8 + body.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, 0, 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(WindowsAclRules, SidsFromText) {
  // The bytes are the revision, the number of sub-authorities, the authority in six bytes with the
  // highest first, then each sub-authority in four bytes with the lowest first.
  EXPECT_EQ(*sid_from_text("S-1-5-18"), (Sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
  // The last text has 2^32 as its sub-authority, one more than four bytes can hold; it must be
  // refused, not wrapped to 0.
  for (const char* text : {"", "S-1", "S-1-", "S-1-5-", "S-2-5-18", "S-1-5-x", "S-1-5-4294967296"})
    EXPECT_FALSE(sid_from_text(text)) << text;
}

TEST(WindowsAclRules, WriteRightsOfAnyoneUntrustedRefuse) {
  const TrustedAccounts trusted(SERVICE);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::uint32_t rights;
    bool grants;
  };
  // Both entries carry full rights, so when the first case grants nothing, that is due to the
  // accounts they name. ADMINISTRATORS must pass although only SERVICE was given to
  // TrustedAccounts.
  const std::vector<Entry> base = {{ALLOW, OBJECT_AND_CONTAINER_INHERIT, 0x1f01ff, SERVICE},
                                   {ALLOW, 0, GENERIC_ALL, ADMINISTRATORS}};
  auto with = [&](Entry extra) {
    auto entries = base;
    entries.push_back(extra);
    return entries;
  };
  // Each case adds at most one entry to the base, so that entry alone decides the result. The same
  // append right is harmless in an upper folder but not in the parent folder, which shows that the
  // answer depends on the rights asked about. The compound, object and unknown types have a mask
  // of 0 and must still count as a grant: an entry that is not understood is taken for the worst.
  const Case cases[] = {
      {"trusted accounts only", base, PROGRAM_WRITE_RIGHTS, false},
      {"everyone reads and runs (a 0755 folder under Wine)", with({ALLOW, 0, READ_AND_EXECUTE, EVERYONE}),
       PARENT_FOLDER_WRITE_RIGHTS, false},
      {"everyone adds and deletes (a 1777 folder under Wine)", with({ALLOW, 0, MODE_1777, EVERYONE}),
       UPPER_FOLDER_WRITE_RIGHTS, true},
      {"another user's generic write", with({ALLOW, 0, GENERIC_WRITE, OTHER_USER}), PARENT_FOLDER_WRITE_RIGHTS, true},
      {"another user's generic all", with({ALLOW, 0, GENERIC_ALL, OTHER_USER}), UPPER_FOLDER_WRITE_RIGHTS, true},
      {"another user's write-attributes on the file", with({ALLOW, 0, RIGHT_WRITE_ATTRIBUTES, OTHER_USER}),
       PROGRAM_WRITE_RIGHTS, true},
      {"another user's change of permissions", with({ALLOW, 0, RIGHT_WRITE_DAC, OTHER_USER}),
       UPPER_FOLDER_WRITE_RIGHTS, true},
      {"users may make folders in the drive's root", with({ALLOW, 0, RIGHT_APPEND_DATA, EVERYONE}),
       UPPER_FOLDER_WRITE_RIGHTS, false},
      {"... but not beside the program's folder", with({ALLOW, 0, RIGHT_APPEND_DATA, EVERYONE}),
       PARENT_FOLDER_WRITE_RIGHTS, true},
      {"an inherit-only creator owner entry", with({ALLOW, INHERIT_ONLY | 0x3, GENERIC_ALL, CREATOR_OWNER}),
       PROGRAM_WRITE_RIGHTS, false},
      {"a creator owner entry on the folder itself", with({ALLOW, 0, GENERIC_ALL, CREATOR_OWNER}),
       PROGRAM_WRITE_RIGHTS, true},
      {"a conditional allow", with({ALLOW_CALLBACK, 0, GENERIC_WRITE, OTHER_USER}), PROGRAM_WRITE_RIGHTS, true},
      {"a deny entry only", with({DENY, 0, GENERIC_ALL, OTHER_USER}), PROGRAM_WRITE_RIGHTS, false},
      {"the obsolete compound type", with({COMPOUND, 0, 0, OTHER_USER}), PROGRAM_WRITE_RIGHTS, true},
      {"an object allow", with({ALLOW_OBJECT, 0, 0, OTHER_USER}), PROGRAM_WRITE_RIGHTS, true},
      {"a type no system defines", with({0x7F, 0, 0, OTHER_USER}), PROGRAM_WRITE_RIGHTS, true},
  };
  for (const Case& c : cases) EXPECT_EQ(grants_to_untrusted(acl(c.entries), c.rights, trusted), c.grants) << c.name;
}

TEST(WindowsAclRules, BytesThatDoNotHoldTogetherGrantEverything) {
  const TrustedAccounts trusted(SERVICE);
  const auto whole = acl({{ALLOW, 0, READ_AND_EXECUTE, EVERYONE}});
  // The whole list grants no write right, so the refusals below come from the damage and not from
  // the entry.
  EXPECT_FALSE(grants_to_untrusted(whole, PROGRAM_WRITE_RIGHTS, trusted));
  // Cuts the 28 bytes at each length from 0 to 27. Both questions must then get the cautious
  // answer, which is true for writing and false for reading.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_TRUE(grants_to_untrusted(Bytes(whole).first(size), PROGRAM_WRITE_RIGHTS, trusted)) << size;
    EXPECT_FALSE(every_local_user_may_read(Bytes(whole).first(size))) << size;
  }
  auto more_entries = whole;
  // Byte 4 is the low byte of the entry count, after the revision, a zero and the two-byte size.
  // The size still fits, so only the count is wrong.
  more_entries[4] = 2;  // two entries declared, one there
  EXPECT_TRUE(grants_to_untrusted(more_entries, PROGRAM_WRITE_RIGHTS, trusted));
}

TEST(WindowsAclRules, EveryoneMayReadOnlyWhenGrantedAndDeniedToNobody) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool readable;
  };
  // A denial for a single user is enough for false, since that user could not read in spite of the
  // grant to everyone. An inherit-only entry applies to children and not to the object itself, so
  // it grants nothing here.
  const Case cases[] = {
      {"everyone reads", {{ALLOW, 0, READ_AND_EXECUTE, EVERYONE}}, true},
      {"everyone generic read", {{ALLOW, 0, GENERIC_READ, EVERYONE}}, true},
      {"the owner alone", {{ALLOW, 0, GENERIC_ALL, SERVICE}}, false},
      {"one user denied", {{DENY, 0, GENERIC_READ, OTHER_USER}, {ALLOW, 0, READ_AND_EXECUTE, EVERYONE}}, false},
      {"inherit-only grant", {{ALLOW, INHERIT_ONLY, READ_AND_EXECUTE, EVERYONE}}, false},
      {"an unknown type beside the grant", {{ALLOW, 0, READ_AND_EXECUTE, EVERYONE}, {0x7F, 0, 0, EVERYONE}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(every_local_user_may_read(acl(c.entries)), c.readable) << c.name;
}

}  // namespace
}  // namespace hub::os::windows_acl
