// Prints the file version from a Windows executable's version resource, for
// the package checks: "version=MAJOR.MINOR.PATCH.BUILD", or "version=none"
// when the file has no version resource. Exit code 0: printed; 2: usage or
// a failed call.
#include <windows.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file-version PATH\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_RESOURCE_TYPE_NOT_FOUND || error == ERROR_RESOURCE_DATA_NOT_FOUND) {
      std::printf("version=none\n");
      return 0;
    }
    std::printf("failed=GetFileVersionInfoSizeW error=%lu\n", error);
    return 2;
  }
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) {
    std::printf("failed=GetFileVersionInfoW error=%lu\n", GetLastError());
    return 2;
  }
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || length < sizeof *info) {
    std::printf("version=none\n");
    return 0;
  }
  std::printf("version=%lu.%lu.%lu.%lu\n", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
              HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
  return 0;
}
