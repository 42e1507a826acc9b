/*
 * Answers two questions about the raw bytes of a Windows access control list: whether it grants
 * given rights to an account outside a set, and whether local users in general may read. Both cut
 * the list into bounds-checked entries first, then widen each mask to plain file rights so that
 * generic and specific bits compare alike. SIDs are compared as bytes, and those written as text
 * are built into the same binary form. A list that does not parse gets the stricter answer to
 * either question.
 */
#include "os/windows_acl_rules.h"

#include <algorithm>
#include <charconv>

namespace hub::os::windows_acl {

namespace {

constexpr std::uint32_t GENERIC_READ = 0x80000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
constexpr std::uint32_t FILE_ALL_ACCESS = 0x001F01FF;
constexpr std::uint32_t FILE_GENERIC_READ = 0x00120089;
constexpr std::uint32_t FILE_GENERIC_WRITE = 0x00120116;
constexpr std::uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;

// ACE types and flags.
constexpr std::uint8_t ACCESS_ALLOWED = 0x0;
constexpr std::uint8_t ACCESS_DENIED = 0x1;
constexpr std::uint8_t ACCESS_DENIED_OBJECT = 0x6;
constexpr std::uint8_t ACCESS_ALLOWED_CALLBACK = 0x9;
constexpr std::uint8_t ACCESS_DENIED_CALLBACK = 0xA;
constexpr std::uint8_t ACCESS_DENIED_CALLBACK_OBJECT = 0xC;
constexpr std::uint8_t INHERIT_ONLY = 0x08;

constexpr std::size_t ACL_HEADER_SIZE = 8;
constexpr std::size_t ACE_HEADER_SIZE = 4;
constexpr std::size_t SID_HEADER_SIZE = 8;

const char* const EVERYONE = "S-1-1-0";
const char* const USERS = "S-1-5-32-545";
const char* const AUTHENTICATED_USERS = "S-1-5-11";

// Little-endian and unchecked: the caller makes sure the bytes are there. The bytes 20 02 read as
// 0x0220, which is 544.
std::uint32_t read_u16(Bytes data, std::size_t at) { return data[at] | data[at + 1] << 8; }
std::uint32_t read_u32(Bytes data, std::size_t at) { return read_u16(data, at) | read_u16(data, at + 2) << 16; }

// The SID at the start of `data`, or nothing when it does not fit.
std::optional<Bytes> sid_at(Bytes data) {
  // The second byte counts the sub-authorities, four bytes each: S-1-5-32-544 has two, so it takes
  // 8 + 4 * 2 = 16 bytes.
  if (data.size() < SID_HEADER_SIZE || data[0] != 1) return std::nullopt;
  const std::size_t size = SID_HEADER_SIZE + 4 * std::size_t{data[1]};
  if (size > data.size()) return std::nullopt;
  return data.first(size);
}

bool same(Bytes a, const Sid& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// One entry of an ACL as these rules see it.
struct Ace {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::optional<Bytes> sid;  // for the types whose SID follows the mask
};

// The entries of an ACL, or nothing when its bytes do not hold together.
std::optional<std::vector<Ace>> entries(Bytes acl) {
  if (acl.size() < ACL_HEADER_SIZE) return std::nullopt;
  const std::size_t declared = read_u16(acl, 2), count = read_u16(acl, 4);
  if (declared < ACL_HEADER_SIZE || declared > acl.size()) return std::nullopt;
  // Bytes past the declared size are cut off, so that no entry can reach into them.
  acl = acl.first(declared);
  std::vector<Ace> aces;
  std::size_t at = ACL_HEADER_SIZE;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + ACE_HEADER_SIZE > acl.size()) return std::nullopt;
    const std::size_t size = read_u16(acl, at + 2);
    // Room for the header and the mask, which read_u32 below relies on; it also moves `at` on by
    // at least 8 each round.
    if (size < ACE_HEADER_SIZE + 4 || at + size > acl.size()) return std::nullopt;
    const Bytes body = acl.subspan(at, size);
    Ace ace{body[0], body[1], read_u32(body, ACE_HEADER_SIZE), std::nullopt};
    // Only these types get a SID; for the others it stays empty, so callers check the type before
    // they dereference it.
    if (ace.type == ACCESS_ALLOWED || ace.type == ACCESS_DENIED || ace.type == ACCESS_ALLOWED_CALLBACK ||
        ace.type == ACCESS_DENIED_CALLBACK) {
      ace.sid = sid_at(body.subspan(ACE_HEADER_SIZE + 4));
      if (!ace.sid) return std::nullopt;
    }
    aces.push_back(ace);
    at += size;
  }
  return aces;
}

bool is_deny(std::uint8_t type) {
  return type == ACCESS_DENIED || type == ACCESS_DENIED_CALLBACK || type == ACCESS_DENIED_OBJECT ||
         type == ACCESS_DENIED_CALLBACK_OBJECT;
}

}  // namespace

// Generic bits are replaced by the file rights they stand for, and specific bits stay: 0x40000000
// becomes 0x00120116. MAXIMUM_ALLOWED counts as full access.
std::uint32_t file_rights(std::uint32_t mask) {
  if (mask & (GENERIC_ALL | MAXIMUM_ALLOWED)) mask |= FILE_ALL_ACCESS;
  if (mask & GENERIC_READ) mask |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) mask |= FILE_GENERIC_EXECUTE;
  return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// S-1-5-32-544 gives the parts 5, 32 and 544. The first becomes six big-endian bytes, the others
// four little-endian bytes each, so the result is 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00
// 00.
std::optional<Sid> sid_from_text(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::uint64_t> parts;
  while (!text.empty()) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    parts.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    // A hyphen must be followed by another number, so "S-1-5-" is refused.
    if (text.front() != '-' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
  }
  if (parts.empty() || parts.size() > 16 || parts[0] >= (std::uint64_t{1} << 48)) return std::nullopt;
  Sid sid{1, static_cast<std::uint8_t>(parts.size() - 1)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(parts[0] >> shift));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<std::uint8_t>(parts[i] >> shift));
  }
  return sid;
}

TrustedAccounts::TrustedAccounts(Sid service_account) {
  // The Administrators group, LocalSystem and TrustedInstaller. The texts are constants in valid
  // form, so the result is dereferenced unchecked.
  for (const char* text : {"S-1-5-32-544", "S-1-5-18",
                           "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"})
    sids_.push_back(*sid_from_text(text));
  sids_.push_back(std::move(service_account));
}

bool TrustedAccounts::holds(Bytes sid) const {
  auto whole = sid_at(sid);
  // The bytes must be one SID and nothing more; trailing bytes make the answer no.
  if (!whole || whole->size() != sid.size()) return false;
  return std::any_of(sids_.begin(), sids_.end(), [&](const Sid& trusted) { return same(sid, trusted); });
}

// Errs towards true: an unreadable list or an entry type not known here counts as a grant, and so
// does a conditional entry, as if its condition held. A well-formed list without entries grants
// nothing and gives false.
bool grants_to_untrusted(Bytes dacl, std::uint32_t rights, const TrustedAccounts& trusted) {
  auto aces = entries(dacl);
  if (!aces) return true;
  for (const Ace& ace : *aces) {
    // Such an entry applies only to children that inherit it, not to this object.
    if (ace.flags & INHERIT_ONLY) continue;
    // A deny entry only takes rights away, so skipping it can make the answer stricter but never
    // looser.
    if (is_deny(ace.type)) continue;
    if (ace.type != ACCESS_ALLOWED && ace.type != ACCESS_ALLOWED_CALLBACK) return true;
    if ((file_rights(ace.mask) & rights) != 0 && !trusted.holds(*ace.sid)) return true;
  }
  return false;
}

// Errs towards false, the other way round from grants_to_untrusted: a plain allow entry for one of
// the three groups is needed, and a conditional one is passed over because its condition may not
// hold.
bool every_local_user_may_read(Bytes dacl) {
  auto aces = entries(dacl);
  if (!aces) return false;
  const Sid everybody[] = {*sid_from_text(EVERYONE), *sid_from_text(USERS), *sid_from_text(AUTHENTICATED_USERS)};
  bool granted = false;
  for (const Ace& ace : *aces) {
    if (ace.flags & INHERIT_ONLY) continue;
    const bool reads = (file_rights(ace.mask) & RIGHT_READ_DATA) != 0;
    if (is_deny(ace.type)) {
      // Whoever it names, and even after a grant, since the denied account may be a local user.
      if (reads) return false;
    } else if (ace.type == ACCESS_ALLOWED) {
      granted = granted || (reads && std::any_of(std::begin(everybody), std::end(everybody),
                                                 [&](const Sid& sid) { return same(*ace.sid, sid); }));
    } else if (ace.type != ACCESS_ALLOWED_CALLBACK) {
      return false;
    }
  }
  return granted;
}

}  // namespace hub::os::windows_acl
