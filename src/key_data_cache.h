// The key data cache: the text of the key read most recently, as
// NUL-terminated UTF-8, shared by the JavaScript thread and the SDK's
// threads. Every access holds the cache's own lock, and only for the copy.
#ifndef USBKEY_KEY_DATA_CACHE_H_
#define USBKEY_KEY_DATA_CACHE_H_

#include <cstddef>

#include "platform.h"

// 99 bytes of text and the terminator.
constexpr size_t kCacheSize = 100;

// Replaces the cached text with the UTF-8 form of `text`, a NUL-terminated
// wide string. A form longer than 99 bytes is cut after the last whole
// character that fits. If the text cannot be converted, the cache keeps
// what it held.
void StoreKeyData(const WideChar* text);

// Empties the cache, all of its bytes.
void ClearKeyData();

// Copies the cached text with its terminator into `text` and returns its
// length in bytes.
size_t ReadKeyData(char (&text)[kCacheSize]);

#endif  // USBKEY_KEY_DATA_CACHE_H_
