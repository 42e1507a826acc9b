// The volume the program file is on: a fixed local disk that keeps security
// descriptors, and not one on the USB bus.
#include "os/win32_layer.h"

#include <winioctl.h>

#include <vector>

#include "os/windows_path_rules.h"

namespace hub::os::win32 {

namespace {

// The root of the volume that holds `path` (a drive root or the folder a
// volume is mounted on), with its trailing backslash.
Result<std::wstring> volume_root(const std::wstring& path) {
  std::wstring root(path.size() + 2, L'\0');
  if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return last_error();
  root.resize(wcslen(root.c_str()));
  // A drive root in the plain form, which every volume call takes.
  if (root.rfind(L"\\\\?\\", 0) == 0 && windows_path::is_drive_path(root.substr(4))) root.erase(0, 4);
  return root;
}

// The device of the volume, to ask for its bus: the volume's GUID name
// without its trailing backslash, or \\.\X: for a drive root where the
// system names no volume.
std::wstring volume_device(const std::wstring& root) {
  wchar_t name[MAX_PATH] = {};
  if (GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH)) {
    std::wstring device = name;
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    return device;
  }
  if (root.size() == 3 && windows_path::is_drive_path(root)) return L"\\\\.\\" + root.substr(0, 2);
  return {};
}

// Whether the system says the volume's disk is on the USB bus. A query that
// cannot be made (the device cannot be opened, say) does not say so.
bool on_usb_bus(const std::wstring& device) {
  if (device.empty()) return false;
  HANDLE raw = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  Handle held = own(raw);
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<BYTE> buffer(1024);
  DWORD returned = 0;
  if (!DeviceIoControl(raw, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &returned, nullptr) ||
      returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE))
    return false;
  return reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data())->BusType == BusTypeUsb;
}

}  // namespace

Result<void> check_local_fixed_volume(const Handle& file, const std::wstring& final_path) {
  auto root = volume_root(final_path);
  if (!root) return root.error();
  if (GetDriveTypeW(root->c_str()) != DRIVE_FIXED) return OsError{ERROR_NOT_SUPPORTED};
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(native(file), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return last_error();
  if ((flags & FILE_PERSISTENT_ACLS) == 0) return OsError{ERROR_NOT_SUPPORTED};
  if (on_usb_bus(volume_device(*root))) return OsError{ERROR_NOT_SUPPORTED};
  return {};
}

}  // namespace hub::os::win32
