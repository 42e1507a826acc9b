// The rules for links on a Windows program path: the split into names, the
// reading of a reparse point's data, and where following a link may lead.
#include "os/windows_link_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::os::windows_link {
namespace {

void put16(std::vector<std::byte>& out, std::uint32_t value) {
  out.push_back(static_cast<std::byte>(value & 0xFF));
  out.push_back(static_cast<std::byte>(value >> 8 & 0xFF));
}

// The bytes FSCTL_GET_REPARSE_POINT returns for a link to `target`.
std::vector<std::byte> reparse_data(std::uint32_t tag, const std::wstring& target, std::uint32_t flags = 0) {
  const bool symlink = tag == SYMLINK_TAG;
  std::vector<std::byte> names;
  for (wchar_t c : target) put16(names, static_cast<std::uint32_t>(c));
  for (wchar_t c : target) put16(names, static_cast<std::uint32_t>(c));  // the print name
  std::vector<std::byte> data;
  put16(data, tag & 0xFFFF);
  put16(data, tag >> 16);
  put16(data, static_cast<std::uint32_t>(8 + (symlink ? 4 : 0) + names.size()));
  put16(data, 0);
  const auto length = static_cast<std::uint32_t>(target.size() * 2);
  for (std::uint32_t field : {0u, length, length, length}) put16(data, field);
  if (symlink) {
    put16(data, flags & 0xFFFF);
    put16(data, flags >> 16);
  }
  data.insert(data.end(), names.begin(), names.end());
  return data;
}

TEST(WindowsLinkRules, SplitsOnlyPlainNamesOfALongDrivePath) {
  auto split = split_long_drive_path(L"\\\\?\\C:\\Program Files\\Vendor\\core.exe");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->root, L"\\\\?\\C:\\");
  EXPECT_EQ(split->names, (std::vector<std::wstring>{L"Program Files", L"Vendor", L"core.exe"}));
  EXPECT_EQ(join(split->root, split->names), L"\\\\?\\C:\\Program Files\\Vendor\\core.exe");
  for (const std::wstring& path : {L"C:\\x\\core.exe", L"\\\\?\\C:\\x\\\\core.exe", L"\\\\?\\C:\\x\\..\\core.exe",
                                   L"\\\\?\\C:\\x\\.\\core.exe", L"\\\\?\\C:\\core.exe:stream", L"\\\\?\\C:\\x/y",
                                   L"\\\\?\\C:\\x\\", L"\\\\?\\UNC\\host\\share\\x"})
    EXPECT_FALSE(split_long_drive_path(path)) << std::string(path.begin(), path.end());
}

TEST(WindowsLinkRules, ReadsSymbolicLinksAndMountPointsAndNothingElse) {
  auto absolute = parse_reparse_data(reparse_data(SYMLINK_TAG, L"\\??\\D:\\real"));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->target, L"\\??\\D:\\real");
  EXPECT_FALSE(absolute->relative);
  auto relative = parse_reparse_data(reparse_data(SYMLINK_TAG, L"..\\lib", 1));
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->relative);
  auto junction = parse_reparse_data(reparse_data(MOUNT_POINT_TAG, L"\\??\\C:\\target"));
  ASSERT_TRUE(junction);
  EXPECT_EQ(junction->tag, MOUNT_POINT_TAG);
  EXPECT_EQ(junction->target, L"\\??\\C:\\target");
  // Another tag (a cloud placeholder), and data cut short at every length.
  EXPECT_FALSE(parse_reparse_data(reparse_data(0x9000001A, L"\\??\\C:\\x")));
  const auto whole = reparse_data(SYMLINK_TAG, L"\\??\\C:\\x");
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_FALSE(parse_reparse_data(std::span(whole).first(size))) << size;
  // A name that points past the data.
  auto lying = whole;
  lying[10] = std::byte{0xFF};
  EXPECT_FALSE(parse_reparse_data(lying));
}

TEST(WindowsLinkRules, FollowsALinkOnlyToALocalDrivePath) {
  // The link is C:\apps\link; "core.exe" comes after it.
  const SplitPath at{L"\\\\?\\C:\\", {L"apps", L"link"}};
  const std::vector<std::wstring> rest = {L"core.exe"};
  struct Case {
    Link link;
    std::wstring leads_to;  // empty: refused
  };
  const Case cases[] = {
      {{SYMLINK_TAG, L"\\??\\D:\\real", false}, L"\\\\?\\D:\\real\\core.exe"},
      {{SYMLINK_TAG, L"\\??\\D:", false}, L"\\\\?\\D:\\core.exe"},
      {{MOUNT_POINT_TAG, L"\\??\\C:\\target\\", false}, L"\\\\?\\C:\\target\\core.exe"},
      {{SYMLINK_TAG, L"real", true}, L"\\\\?\\C:\\apps\\real\\core.exe"},
      {{SYMLINK_TAG, L"..\\other\\.\\real", true}, L"\\\\?\\C:\\other\\real\\core.exe"},
      {{SYMLINK_TAG, L"\\rooted", true}, L"\\\\?\\C:\\rooted\\core.exe"},
      // Off the machine, into a device, to a volume without a letter.
      {{SYMLINK_TAG, L"\\??\\UNC\\host\\share\\x", false}, L""},
      {{SYMLINK_TAG, L"\\??\\pipe\\x", false}, L""},
      {{SYMLINK_TAG, L"\\Device\\Mup\\host\\share", false}, L""},
      {{SYMLINK_TAG, L"\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\x", false}, L""},
      {{MOUNT_POINT_TAG, L"\\??\\Volume{00000000-0000-0000-0000-000000000000}\\", false}, L""},
      {{SYMLINK_TAG, L"C:\\not\\nt\\form", false}, L""},
      // Relative ones that leave the drive or carry another form.
      {{SYMLINK_TAG, L"..\\..\\..\\x", true}, L""},
      {{SYMLINK_TAG, L"\\\\host\\share", true}, L""},
      {{SYMLINK_TAG, L"x:stream", true}, L""},
      {{SYMLINK_TAG, L"a/b", true}, L""},
      {{SYMLINK_TAG, L"", true}, L""},
  };
  for (const Case& c : cases) {
    auto next = follow(c.link, at, rest);
    const std::string label(c.link.target.begin(), c.link.target.end());
    if (c.leads_to.empty()) {
      EXPECT_FALSE(next) << label;
    } else {
      ASSERT_TRUE(next) << label;
      EXPECT_EQ(*next, c.leads_to) << label;
    }
  }
}

}  // namespace
}  // namespace hub::os::windows_link
