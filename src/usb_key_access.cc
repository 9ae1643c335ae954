#include "usb_key_access.h"

#include <atomic>
#include <cstring>
#include <iostream>

#include "key_data_cache.h"

namespace {

// The entry points that init resolved. A later init rewrites them while the
// SDK may be calling OnConnectionState on another thread, so each is read
// and written whole.
std::atomic<InitSdkFunction> initSdk{nullptr};
std::atomic<GetDataFunction> getData{nullptr};
std::atomic<GetRemovableDrivesFunction> getRemovableDrives{nullptr};

// How much of a drive name the "ConnectionState: " line shows.
constexpr size_t kNarrowDriveNameBytes = 49;

// Writes an address as upper-case hexadecimal, zero-filled to the width of a
// pointer and without prefix, the same on every platform.
void WriteAddress(std::ostream& out, const void* address) {
  constexpr int kDigits = 2 * sizeof(void*);
  char digits[kDigits + 1];
  uintptr_t value = reinterpret_cast<uintptr_t>(address);
  for (int i = kDigits - 1; i >= 0; --i, value >>= 4)
    digits[i] = "0123456789ABCDEF"[value & 0xF];
  digits[kDigits] = '\0';
  out << digits;
}

// The units before the first NUL, looking at no more than `size` units.
size_t BoundedLength(const WideChar* text, size_t size) {
  size_t length = 0;
  while (length < size && text[length] != 0) ++length;
  return length;
}

void StoreAndTraceKeyData(const WideChar* keyData) {
  StoreKeyData(keyData);
  char text[kCacheSize];
  ReadKeyData(text);
  std::cout << "data:" << text << std::endl;
}

// Reads every listed drive into one key data buffer, in list order, and
// stores what the buffer holds after the last drive.
void ScanDrives(GetRemovableDrivesFunction listDrives,
                GetDataFunction readKey) {
  // One unit beyond what the SDK may fill stays NUL, so a list or key data
  // that fills its whole buffer still ends inside the array.
  WideChar driveList[kDriveListUnits + 1] = {};
  listDrives(driveList);

  // The narrowing stops at a unit above 0xFF without a terminator; the
  // zeroed copy then ends the list right before that unit.
  char narrowList[kDriveListUnits + 1] = {};
  NarrowDefaultLocale(narrowList, driveList, sizeof narrowList);
  size_t driveCount = strnlen(narrowList, sizeof narrowList);

  WideChar keyData[kKeyDataUnits + 1] = {};
  for (size_t i = 0; i < driveCount; ++i) {
    const char drive[2] = {narrowList[i], '\0'};
    WideChar driveLetter = 0;
    WidenDefaultLocale(&driveLetter, drive, 1);
    readKey(driveLetter, keyData);
  }
  if (keyData[0] == 0) return;
  StoreAndTraceKeyData(keyData);
}

}  // namespace

void InitUsbKeyAccess() {
  unsigned long loadError = 0;
  void* library = LoadSharedLibrary(kSdkLibraryName, &loadError);
  if (library == nullptr) {
    std::cout << "error:" << loadError << std::endl;
    std::cout << "could not load the dynamic library" << std::endl;
    return;
  }

  initSdk = reinterpret_cast<InitSdkFunction>(
      ResolveSymbol(library, "InitSDK"));
  getData = reinterpret_cast<GetDataFunction>(
      ResolveSymbol(library, "GetData"));
  getRemovableDrives = reinterpret_cast<GetRemovableDrivesFunction>(
      ResolveSymbol(library, "GetRemovableDrives"));

  InitSdkFunction start = initSdk;
  if (start == nullptr) return;
  std::cout << "drives:";
  WriteAddress(std::cout, reinterpret_cast<const void*>(start));
  std::cout << std::endl;
  start(OnConnectionState);

  GetRemovableDrivesFunction listDrives = getRemovableDrives;
  GetDataFunction readKey = getData;
  if (listDrives == nullptr || readKey == nullptr) return;
  ScanDrives(listDrives, readKey);
}

int32_t USBKEY_SDK_CALL OnConnectionState(const WideChar* driveName,
                                          uint8_t present) {
  // An SDK that passes no name at all is handled as one that passes an
  // empty name.
  static const WideChar kNoName[] = {0};
  if (driveName == nullptr) driveName = kNoName;

  // The zeroed buffer ends the name wherever the narrowing stopped: after 49
  // bytes, or before a unit above 0xFF.
  char narrowName[kNarrowDriveNameBytes + 1] = {};
  NarrowDefaultLocale(narrowName, driveName, kNarrowDriveNameBytes);
  std::cout << "ConnectionState: " << narrowName << ":"
            << static_cast<unsigned>(present) << std::endl;

  if (present != 1) {
    ClearKeyData();
    return 0;
  }

  GetDataFunction readKey = getData;
  if (readKey == nullptr) return 0;
  WideChar keyData[kKeyDataUnits + 1] = {};
  int32_t result = readKey(driveName[0], keyData);
  std::cout << "result:" << result << std::endl;
  size_t length = BoundedLength(keyData, kKeyDataUnits);
  std::cout << "len:" << length << std::endl;
  if (length != 0) StoreAndTraceKeyData(keyData);
  return 0;
}
