// The Windows path rules as text: which request paths reach the file system
// and in what form, with the system's full-path step played by a table.
#include "os/windows_path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::os::windows_path {
namespace {

// A request path, what the full-path step answers for it (never asked when
// empty and the path is refused before or taken as written), and the path
// opened, or empty when the path is refused.
struct PathCase {
  std::wstring path;
  std::wstring full;
  std::wstring opened;
};

const std::wstring LONG_NAME(300, L'd');

const std::vector<PathCase> PATH_CASES = {
    // Network and device forms, in any mix of separators.
    {L"\\\\server\\share\\x.exe", L"", L""},
    {L"//server/x.exe", L"", L""},
    {L"\\/server/x", L"", L""},
    {L"/\\server\\x", L"", L""},
    {L"\\\\.\\pipe\\probe", L"", L""},
    {L"//./pipe/probe", L"", L""},
    {L"\\??\\pipe\\probe", L"", L""},
    {L"/?" L"?/pipe/probe", L"", L""},
    {L"\\\\?\\pipe\\probe", L"", L""},
    {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\probe", L"", L""},
    {L"\\??\\GLOBALROOT\\Device\\NamedPipe\\probe", L"", L""},
    {L"\\??\\UNC\\localhost\\share\\x.exe", L"", L""},
    {L"\\\\.\\C:\\core.exe", L"", L""},
    {L"\\??\\C:\\core.exe", L"", L""},
    {L"//./C:/core.exe", L"", L""},
    {L"//?/C:/core.exe", L"", L""},
    {L"\\\\?\\UNC\\localhost\\share\\x.exe", L"", L""},
    {L"\\\\?\\GLOBALROOT\\??\\C:\\core.exe", L"", L""},
    {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x.exe", L"", L""},
    // Reserved device names by the older rule, refused before the full path.
    {L"COM1", L"", L""},
    {L"com1.txt", L"", L""},
    {L"NUL.", L"", L""},
    {L"nul .exe", L"", L""},
    {L"C:\\dir\\aux.log", L"", L""},
    {L"CONOUT$", L"", L""},
    {L"conin$.exe", L"", L""},
    {L"LPT\u00b9", L"", L""},
    {L"lpt\u00b3.exe", L"", L""},
    {L"PRN", L"", L""},
    {L"Com0", L"", L""},
    {L"lpt9.", L"", L""},
    {L"CON:stream", L"", L""},
    {L"C:aux.exe", L"", L""},
    {L"\\\\?\\C:\\dir\\con", L"", L""},
    // Names that only look alike are ordinary files.
    {L"console.exe", L"C:\\work\\console.exe", L"\\\\?\\C:\\work\\console.exe"},
    {L"com10.exe", L"C:\\work\\com10.exe", L"\\\\?\\C:\\work\\com10.exe"},
    {L"lpt.exe", L"C:\\work\\lpt.exe", L"\\\\?\\C:\\work\\lpt.exe"},
    {L"C:\\CON\\core.exe", L"C:\\CON\\core.exe", L"\\\\?\\C:\\CON\\core.exe"},
    // A quote or a NUL anywhere.
    {L"C:\\dir\\x\" --evil \"\\..\\core.exe", L"", L""},
    {L"C:\\core.exe\"", L"", L""},
    {L"\\\\?\\C:\\a\"b.exe", L"", L""},
    {std::wstring(L"C:\\core.exe\0.txt", 16), L"", L""},
    // Drive paths, relative paths and the long form.
    {L"C:\\Program Files\\Veltrin\\core.exe", L"C:\\Program Files\\Veltrin\\core.exe",
     L"\\\\?\\C:\\Program Files\\Veltrin\\core.exe"},
    {L"C:/dir/core.exe", L"C:\\dir\\core.exe", L"\\\\?\\C:\\dir\\core.exe"},
    {L"core.exe", L"Z:\\cwd\\core.exe", L"\\\\?\\Z:\\cwd\\core.exe"},
    {L"..\\core.exe", L"C:\\core.exe", L"\\\\?\\C:\\core.exe"},
    {L"\\\\?\\C:\\dir\\core.exe", L"", L"\\\\?\\C:\\dir\\core.exe"},
    {L"\\\\?\\z:\\dir\\..\\core.exe", L"", L"\\\\?\\z:\\dir\\..\\core.exe"},
    // Long paths, made full as any other, or taken as written.
    {L"C:\\" + LONG_NAME + L"\\core.exe", L"C:\\" + LONG_NAME + L"\\core.exe",
     L"\\\\?\\C:\\" + LONG_NAME + L"\\core.exe"},
    {L"\\\\?\\C:\\" + LONG_NAME + L"\\core.exe", L"", L"\\\\?\\C:\\" + LONG_NAME + L"\\core.exe"},
    // Non-ASCII names.
    {L"C:\\c\u0153ur \u00e9t\u00e9.exe", L"C:\\c\u0153ur \u00e9t\u00e9.exe",
     L"\\\\?\\C:\\c\u0153ur \u00e9t\u00e9.exe"},
    {L"\u30b3\u30a2.exe", L"C:\\\u4f5c\u696d\\\u30b3\u30a2.exe", L"\\\\?\\C:\\\u4f5c\u696d\\\u30b3\u30a2.exe"},
    {L"\\\\?\\C:\\\ufffd-core.exe", L"", L"\\\\?\\C:\\\ufffd-core.exe"},
    // Whatever the full-path step makes must be a drive path with no
    // reserved name or quote: a name it turns into a device, a share or
    // a bare drive is refused.
    {L"COM1 x", L"\\\\.\\COM1", L""},
    {L"D:core.exe", L"\\\\server\\share\\core.exe", L""},
    {L"x", L"C:", L""},
    {L"y", L"C:\\dir\\nul", L""},
    {L"z", L"C:\\a\"b", L""},
};

Result<std::wstring> from_table(std::wstring_view path) {
  for (const auto& c : PATH_CASES)
    if (c.path == path && !c.full.empty()) return c.full;
  ADD_FAILURE() << "the full path of a path that should not be asked for";
  return OsError{BAD_PATHNAME};
}

TEST(WindowsPathRules, OpensOnlyTheLongFormOfALocalDrivePath) {
  for (const auto& c : PATH_CASES) {
    const auto opened = openable_full_path(c.path, from_table);
    SCOPED_TRACE(testing::PrintToString(c.path));
    if (c.opened.empty()) {
      EXPECT_FALSE(opened);
    } else {
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, c.opened);
    }
  }
}

TEST(WindowsPathRules, AFailedFullPathStepRefusesWithItsError) {
  const auto failed = openable_full_path(L"core.exe", [](std::wstring_view) -> Result<std::wstring> {
    return OsError{5};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 5u);
}

TEST(WindowsPathRules, TheFolderOfAPathKeepsTheDriveRoot) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"\\\\?\\C:\\dir\\core.exe", L"\\\\?\\C:\\dir"},
      {L"\\\\?\\C:\\core.exe", L"\\\\?\\C:\\"},
      {L"C:\\a\\b\\core.exe", L"C:\\a\\b"},
      {L"C:\\core.exe", L"C:\\"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(containing_folder(path), folder);
}

TEST(WindowsPathRules, TheCoreIsNamedWithoutTheLongPrefixWhereThePathFitsInMaxPath) {
  const std::wstring fits = L"C:\\" + std::wstring(259 - 3, L'f');
  const std::wstring too_long = fits + L"x";
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"\\\\?\\C:\\dir\\core.exe", L"C:\\dir\\core.exe"},
      {L"\\\\?\\Z:\\c\u0153ur \u00e9t\u00e9.exe", L"Z:\\c\u0153ur \u00e9t\u00e9.exe"},
      {L"\\\\?\\" + fits, fits},
      {L"\\\\?\\" + too_long, L"\\\\?\\" + too_long},
      {L"C:\\dir\\core.exe", L"C:\\dir\\core.exe"},
  };
  for (const auto& [final_path, name] : cases) EXPECT_EQ(program_name(final_path), name);
}

}  // namespace
}  // namespace hub::os::windows_path
