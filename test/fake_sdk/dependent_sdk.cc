// A fake SDK that needs a library of its own, sdk_dependency.cc, linked
// against it so that the system loads it with the SDK. Its one drive, E,
// holds as key data the name of the folder that dependency was loaded from.
#include <cstddef>
#include <cstdint>

#include "usb_key_sdk.h"

extern "C" __declspec(dllimport) size_t
    SdkDependencyFolder(wchar_t* out, size_t size);

extern "C" int32_t USBKEY_SDK_CALL InitSDK(ConnectionStateCallback) {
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
  return static_cast<int32_t>(SdkDependencyFolder(keyData, kKeyDataUnits));
}
