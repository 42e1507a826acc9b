// UTF-8 to UTF-16 for the Windows tests' own calls into the system.
#pragma once

#include <windows.h>

#include <string>

namespace hub::test {

inline std::wstring widen(const std::string& text) {
  // The conversion call fails on a length of zero, so empty text never reaches it.
  if (text.empty()) return {};
  // Asks only for the size, in UTF-16 units; as the source length is given, no terminator is
  // counted. A euro sign, three bytes in, gives 1.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

inline std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  // Sized in bytes this time: one wide unit can need up to three.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace hub::test
