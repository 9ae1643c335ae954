// A fake SDK that loads a library of its own by name at run time, inside
// InitSDK, as an SDK may load a helper: the dependency of sdk_dependency.cc,
// which is not linked in. Its one drive, E, holds as key data the name of
// the folder that copy was loaded from, or "not loaded".
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "usb_key_sdk.h"

namespace {

using FolderFunction = size_t (*)(wchar_t* out, size_t size);
FolderFunction dependencyFolder = nullptr;

}  // namespace

extern "C" int32_t USBKEY_SDK_CALL InitSDK(ConnectionStateCallback) {
  HMODULE dependency = LoadLibraryW(L"UsbKeySdkDependency.dll");
  if (dependency == nullptr) return -1;
  dependencyFolder = reinterpret_cast<FolderFunction>(reinterpret_cast<void*>(
      GetProcAddress(dependency, "SdkDependencyFolder")));
  return 0;
}

extern "C" int32_t USBKEY_SDK_CALL GetRemovableDrives(WideChar* driveList) {
  driveList[0] = L'E';
  driveList[1] = L'\0';
  return 0;
}

extern "C" int32_t USBKEY_SDK_CALL GetData(WideChar driveLetter,
                                           WideChar* keyData) {
  if (driveLetter != L'E') return -1;
  if (dependencyFolder == nullptr) {
    lstrcpynW(keyData, L"not loaded", static_cast<int>(kKeyDataUnits));
    return -1;
  }
  return static_cast<int32_t>(dependencyFolder(keyData, kKeyDataUnits));
}
