// The key data cache: the text of the key read most recently, as
// NUL-terminated UTF-8, shared by the JavaScript thread and the SDK's
// threads. Every access holds the cache's own lock, and only for the copy.
// The functions that the Node binding calls have C linkage, so that the
// binding may be built with another C++ ABI than the rest of the addon.
#ifndef USBKEY_KEY_DATA_CACHE_H_
#define USBKEY_KEY_DATA_CACHE_H_

#include <cstddef>
#include <cstdint>

#include "platform.h"

// 99 bytes of text and the terminator.
constexpr size_t kCacheSize = 100;

// A generation that the cache never reaches: a reader that holds no text
// starts from it.
constexpr uint64_t kNoKeyDataGeneration = UINT64_MAX;

// Replaces the cached text with the UTF-8 form of `text`, a NUL-terminated
// wide string. A form longer than 99 bytes is cut after the last whole
// character that fits. If the text cannot be converted, the cache keeps
// what it held. `stored`, when not null, has kCacheSize bytes and receives,
// under the same hold of the lock, the text that the cache holds after this
// store, with its terminator; returns that text's length in bytes.
size_t StoreKeyData(const WideChar* text, char* stored = nullptr);

extern "C" {

// Empties the cache, all of its bytes.
void ClearKeyData(void);

// Copies the cached text with its terminator into `text`, `size` bytes (the
// text is cut to fit), and returns its length in bytes. `generation`, when
// not null, receives the generation of the text copied.
size_t ReadKeyData(char* text, size_t size, uint64_t* generation);

// A count that every store and every clear advances; a reader that saw the
// same generation before has the text that the cache still holds.
uint64_t KeyDataGeneration(void);

// For a reader that holds the text of generation `*generation`: when the
// cache has moved on, copies its text as ReadKeyData does, stores its length
// in `*length` and the generation of the copy in `*generation`, and returns
// true; otherwise returns false and copies nothing. A reader that finds no
// change takes no lock.
bool ReadKeyDataIfChanged(char* text, size_t size, size_t* length,
                          uint64_t* generation);

}  // extern "C"

#endif  // USBKEY_KEY_DATA_CACHE_H_
