// The USB key SDK's entry points and callback, as the addon calls them.
#ifndef USBKEY_USB_KEY_SDK_H_
#define USBKEY_USB_KEY_SDK_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"

// The SDK is a 32-bit Windows library with stdcall entry points; builds for
// other systems use the platform's C convention. A Windows module for any
// other architecture would load and then fail to load the SDK at every init.
#if defined(_WIN32) && !(defined(_M_IX86) || defined(__i386__))
#error \
    "The USB key SDK is a 32-bit DLL: build this addon for ia32 (node-gyp rebuild --arch=ia32; for Electron, @electron/rebuild --arch=ia32)."
#endif
#ifdef _WIN32
#define USBKEY_SDK_CALL __stdcall
#else
#define USBKEY_SDK_CALL
#endif

// The SDK's entry points, in the order that init looks them up. Init
// stores each STORED one in a slot of its own and calls it; the number is
// the bytes that its arguments take on the 32-bit stack, which a stdcall
// export may carry in its name: "_InitSDK@4" from MSVC, "InitSDK@4" from
// MinGW without --kill-at. A DROPPED one is looked up by its plain name
// alone, as its arguments are not fixed, and the result is thrown away.
#define USBKEY_SDK_ENTRY_POINTS(STORED, DROPPED) \
  STORED(InitSDK, 4)                             \
  STORED(GetData, 8)                             \
  DROPPED(ClearData)                             \
  STORED(GetRemovableDrives, 4)

// Caller-owned buffers that the SDK fills with a NUL-terminated string.
constexpr size_t kDriveListUnits = 1024;
constexpr size_t kKeyDataUnits = 512;

// Called by the SDK when a key arrives in a drive (`present` is 1) or leaves
// it (any other value). `driveName` is only valid during the call. The flag
// is passed as a bool; only its low byte is defined, so it is read as a byte
// rather than as a bool that could hold something other than 0 or 1.
using ConnectionStateCallback =
    int32_t(USBKEY_SDK_CALL*)(const WideChar* driveName, uint8_t present);

using InitSDKFunction =
    int32_t(USBKEY_SDK_CALL*)(ConnectionStateCallback callback);

// Fills `driveList` (kDriveListUnits units): one unit per drive letter.
using GetRemovableDrivesFunction =
    int32_t(USBKEY_SDK_CALL*)(WideChar* driveList);

// Fills `keyData` (kKeyDataUnits units) with the data of the key in the
// drive `driveLetter`.
using GetDataFunction = int32_t(USBKEY_SDK_CALL*)(WideChar driveLetter,
                                                  WideChar* keyData);

#endif  // USBKEY_USB_KEY_SDK_H_
