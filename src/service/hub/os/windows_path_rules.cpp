/*
 * Decides from its text alone whether a program path may be opened, and in which form.
 * openable_full_path refuses bad text first, then has the supplied callback make a full path, and
 * checks the prefixed result again because that answer may differ from the text already checked.
 * The helpers share no state and fold only ASCII letters, so no locale changes an answer.
 */
#include "os/windows_path_rules.h"

namespace hub::os::windows_path {

namespace {

bool is_slash(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool acceptable(std::wstring_view long_path) {
  return is_long_drive_path(long_path) && !names_reserved_device(long_path) &&
         !holds_forbidden_character(long_path);
}

}  // namespace

bool is_drive_path(std::wstring_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == L':' && path[2] == L'\\';
}

bool is_long_drive_path(std::wstring_view path) {
  return path.size() >= 7 && path.substr(0, 4) == L"\\\\?\\" && is_drive_path(path.substr(4));
}

bool names_network_or_device(std::wstring_view path) {
  // This form has a single leading separator, so the two-separator test below would miss it.
  if (path.size() >= 4 && is_slash(path[0]) && path[1] == L'?' && path[2] == L'?' && is_slash(path[3]))
    return true;
  if (path.size() < 2 || !is_slash(path[0]) || !is_slash(path[1])) return false;
  return !is_long_drive_path(path);
}

bool names_reserved_device(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  // In "X:nul" the drive prefix must go first, or the cut at the colon would leave only "X".
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == L':') name.remove_prefix(2);
  // Cutting before trimming spaces matters: "nul .txt" becomes "nul ", then "nul".
  name = name.substr(0, name.find_first_of(L".:"));
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  std::wstring lower;
  for (wchar_t c : name) lower.push_back(ascii_lower(c));
  for (const wchar_t* reserved : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
    if (lower == reserved) return true;
  if (lower.size() != 4 || (lower.substr(0, 3) != L"com" && lower.substr(0, 3) != L"lpt")) return false;
  const wchar_t digit = lower[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' || digit == L'\u00b3';
}

bool holds_forbidden_character(std::wstring_view path) {
  // The explicit length keeps the leading NUL in the set; without it the view would be empty and
  // match nothing.
  return path.find_first_of(std::wstring_view(L"\0\"", 2)) != std::wstring_view::npos;
}

Result<std::wstring> openable_full_path(std::wstring_view path, const FullPathOf& full_path_of) {
  if (holds_forbidden_character(path)) return OsError{INVALID_NAME};
  if (names_network_or_device(path) || names_reserved_device(path)) return OsError{BAD_PATHNAME};
  if (is_long_drive_path(path)) return std::wstring(path);
  auto full = full_path_of(path);
  if (!full) return full.error();
  std::wstring long_path = L"\\\\?\\" + *full;
  if (!is_drive_path(*full) || !acceptable(long_path)) return OsError{BAD_PATHNAME};
  return long_path;
}

std::wstring containing_folder(std::wstring path) {
  const std::size_t slash = path.find_last_of(L'\\');
  if (slash == std::wstring::npos) return path;
  const std::size_t root = path.find(L":\\");
  // For "\\?\X:\file", root is 5 and slash 6, so 7 characters stay, backslash included;
  // "\\?\X:\dir\file" has slash 10 and keeps 10.
  path.resize(root != std::wstring::npos && slash == root + 1 ? slash + 1 : slash);
  return path;
}

std::wstring program_name(std::wstring_view final_path) {
  // MAX_PATH counts the terminator.
  constexpr std::size_t MAX_PATH_LENGTH = 260 - 1;
  // A final path of 263 units loses its prefix and has 259; one of 264 keeps it.
  if (is_long_drive_path(final_path) && final_path.size() - 4 <= MAX_PATH_LENGTH)
    return std::wstring(final_path.substr(4));
  return std::wstring(final_path);
}

}  // namespace hub::os::windows_path
