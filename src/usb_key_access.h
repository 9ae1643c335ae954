// Starting the USB key SDK, reading the keys already plugged in, and keeping
// the key data cache in step with the SDK's connection-state events.
#ifndef USBKEY_USB_KEY_ACCESS_H_
#define USBKEY_USB_KEY_ACCESS_H_

#include <cstdint>

#include "usb_key_sdk.h"

// Loads the SDK, resolves its entry points, registers OnConnectionState and
// stores the data of a key found in the removable drives. Failures show
// only in the trace and in a cache left as it was. C linkage, for the Node
// binding.
extern "C" void InitUsbKeyAccess(void);

// The SDK's connection-state callback: stores the data of a key that
// arrived, empties the cache for any other event. Always returns 0.
int32_t USBKEY_SDK_CALL OnConnectionState(const WideChar* driveName,
                                          uint8_t present);

#endif  // USBKEY_USB_KEY_ACCESS_H_
