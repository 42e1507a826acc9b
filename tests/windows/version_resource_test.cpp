// The service executable's version resource, read back from the built file
// the way Explorer's properties and installers read it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_paths.h"
#include "wide_text.h"

namespace {

using hub::test::widen;

// Asks for the size first, then fills a buffer of exactly that size. A failure of either call
// gives an empty vector, which the test takes as "no resource". Pointers that VerQueryValueW
// returns lead into this buffer, so it must outlive them.
std::vector<char> version_info(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  return data;
}

// One string of the U.S. English, UTF-16 table; "(none)" when it is missing.
std::wstring string_value(std::vector<char>& data, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || value == nullptr) return L"(none)";
  // For a string value the length counts UTF-16 characters, not bytes, and may include the
  // terminating null, which would make the comparison with the expected text fail.
  std::wstring text(static_cast<const wchar_t*>(value), length);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

TEST(VersionResource, NamesTheProductAndCarriesTheBuildsVersion) {
  auto data = version_info(widen(SERVICE_PATH));
  ASSERT_FALSE(data.empty()) << "no version resource in " << SERVICE_PATH << ", error " << GetLastError();

  void* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", &fixed, &fixed_size));
  // ASSERT rather than EXPECT: the test must end here if the block is too short to be read as the
  // structure.
  ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
  const auto& info = *static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  // MAKELONG takes the low word first, so major lands in the high word: 2.5.7 gives 0x00020005
  // here and 0x00070000 below, with the fourth part 0.
  const DWORD version_ms = MAKELONG(VELTRIN_VERSION_MINOR, VELTRIN_VERSION_MAJOR);
  const DWORD version_ls = MAKELONG(0, VELTRIN_VERSION_PATCH);
  EXPECT_EQ(info.dwFileVersionMS, version_ms);
  EXPECT_EQ(info.dwFileVersionLS, version_ls);
  EXPECT_EQ(info.dwProductVersionMS, version_ms);
  EXPECT_EQ(info.dwProductVersionLS, version_ls);
  EXPECT_EQ(info.dwFileType, DWORD{VFT_APP});
  // No build time in it: the same sources give the same resource.
  EXPECT_EQ(info.dwFileDateMS, 0u);
  EXPECT_EQ(info.dwFileDateLS, 0u);

  struct Case {
    const wchar_t* name;
    std::wstring expected;
  };
  const std::wstring version = widen(VELTRIN_VERSION);
  const Case strings[] = {
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"ProductName", L"Veltrin Helper Service"},
      {L"FileDescription", L"Veltrin Helper Service"},
      {L"CompanyName", L"Veltrin"},
      {L"OriginalFilename", L"veltrin-helper-service.exe"},
  };
  for (const auto& c : strings) EXPECT_EQ(string_value(data, c.name), c.expected) << c.name;
  // Only part of this text is checked. A missing string comes back as "(none)", which lacks the
  // name and so fails too.
  const std::wstring copyright = string_value(data, L"LegalCopyright");
  EXPECT_NE(copyright.find(L"Veltrin"), std::wstring::npos) << copyright;
}

}  // namespace
