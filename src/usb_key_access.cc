#include "usb_key_access.h"

#include <atomic>
#include <cstring>

#include "key_data_cache.h"
#include "trace.h"

namespace {

// The entry points that init resolved, one slot each, named after the
// entry point: slot::InitSDK and so on. A later init rewrites them while
// the SDK may be calling OnConnectionState on another thread, so each is
// read and written whole.
namespace slot {
#define USBKEY_SLOT(name, argumentBytes) \
  std::atomic<name##Function> name{nullptr};
#define USBKEY_NO_SLOT(name)
USBKEY_SDK_ENTRY_POINTS(USBKEY_SLOT, USBKEY_NO_SLOT)
#undef USBKEY_NO_SLOT
#undef USBKEY_SLOT
}  // namespace slot

// Looks up every entry point of the table in its order: each stored one
// into its slot, replacing what the slot held (null when the library does
// not export it), and the dropped ones for nothing.
void ResolveEntryPoints(void* library) {
#define USBKEY_STORE(name, argumentBytes)        \
  slot::name = reinterpret_cast<name##Function>( \
      ResolveEntryPoint(library, #name, argumentBytes));
#define USBKEY_DROP(name) static_cast<void>(ResolveSymbol(library, #name));
  USBKEY_SDK_ENTRY_POINTS(USBKEY_STORE, USBKEY_DROP)
#undef USBKEY_DROP
#undef USBKEY_STORE
}

// How much of a drive name the "ConnectionState: " line shows.
constexpr size_t kNarrowDriveNameBytes = 49;

// Narrows a wide string as wcstombs() does in the C runtime's default "C"
// locale, whatever locale the host has selected: each unit up to 0xFF
// becomes the byte of the same value, the terminator is copied and ends the
// conversion, and at most `size` bytes are written. A unit above 0xFF ends
// it, the bytes before that unit written and no terminator added.
void NarrowDefaultLocale(char* out, const WideChar* text, size_t size) {
  for (size_t i = 0; i < size && text[i] <= 0xFF; ++i) {
    out[i] = static_cast<char>(text[i]);
    if (text[i] == 0) return;
  }
}

// Widens one byte as mbstowcs() does in the default locale: the unit takes
// the byte's value.
WideChar WidenDefaultLocale(char byte) {
  return static_cast<WideChar>(static_cast<unsigned char>(byte));
}

// The units before the first NUL, looking at no more than `size` units.
size_t BoundedLength(const WideChar* text, size_t size) {
  size_t length = 0;
  while (length < size && text[length] != 0) ++length;
  return length;
}

// The line shows the text that this store left in the cache, taken under
// the store's own lock: a leave on another SDK thread right after it must
// not change what this event reports.
void StoreAndTraceKeyData(const WideChar* keyData) {
  char stored[kCacheSize];
  StoreKeyData(keyData, stored);
  Trace({"data:", stored});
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
  for (size_t i = 0; i < driveCount; ++i)
    readKey(WidenDefaultLocale(narrowList[i]), keyData);
  if (keyData[0] == 0) return;
  StoreAndTraceKeyData(keyData);
}

}  // namespace

void InitUsbKeyAccess(void) {
  unsigned long loadError = 0;
  void* library = LoadSharedLibrary(kSdkLibraryName, &loadError);
  if (library == nullptr) {
    Trace({"error:", Unsigned(loadError).digits});
    Trace({"could not load the dynamic library"});
    return;
  }

  ResolveEntryPoints(library);

  InitSDKFunction start = slot::InitSDK;
  if (start == nullptr) return;
  Trace({"drives:", Address(reinterpret_cast<const void*>(start)).digits});
  // From here on the SDK holds our handler and may call it at any time, so
  // this module must stay loaded whoever unloads it.
  PinThisModule();
  start(OnConnectionState);

  GetRemovableDrivesFunction listDrives = slot::GetRemovableDrives;
  GetDataFunction readKey = slot::GetData;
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
  Trace({"ConnectionState: ", UnitBytes(narrowName), ":",
         Unsigned(present).digits});

  if (present != 1) {
    ClearKeyData();
    return 0;
  }

  GetDataFunction readKey = slot::GetData;
  if (readKey == nullptr) return 0;
  WideChar keyData[kKeyDataUnits + 1] = {};
  int32_t result = readKey(driveName[0], keyData);
  Trace({"result:", Signed(result).digits});
  size_t length = BoundedLength(keyData, kKeyDataUnits);
  Trace({"len:", Unsigned(length).digits});
  if (length != 0) StoreAndTraceKeyData(keyData);
  return 0;
}
