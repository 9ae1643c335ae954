#include "platform.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef __APPLE__
const char kSdkLibraryName[] = "libUSBKeySDK.dylib";
#else
const char kSdkLibraryName[] = "libUSBKeySDK.so";
#endif

void* LoadSharedLibrary(const char* name, unsigned long* error) {
  errno = 0;
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = static_cast<unsigned long>(errno);
  return library;
}

void* ResolveSymbol(void* library, const char* name) {
  return dlsym(library, name);
}

size_t NarrowDefaultLocale(char* out, const WideChar* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (text[i] > 0xFF) return static_cast<size_t>(-1);
    out[i] = static_cast<char>(text[i]);
    if (text[i] == 0) return i;
  }
  return size;
}

size_t WidenDefaultLocale(WideChar* out, const char* text, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    out[i] = static_cast<unsigned char>(text[i]);
    if (text[i] == '\0') return i;
  }
  return units;
}

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes one code point as UTF-8 and returns the number of bytes.
int EncodeUtf8(uint32_t code, char* bytes) {
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (code >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

}  // namespace

int ConvertToUtf8(const WideChar* text, char* out, int size) {
  int written = 0;
  for (size_t i = 0;; ++i) {
    uint32_t code = text[i];
    // A high surrogate is followed by at least the terminator, so looking
    // one unit ahead stays inside the string.
    if (IsHighSurrogate(code) && IsLowSurrogate(text[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = kReplacementCharacter;
    }
    char bytes[4];
    int length = EncodeUtf8(code, bytes);
    if (out != nullptr) {
      if (length > size - written) return 0;
      memcpy(out + written, bytes, length);
    }
    written += length;
    if (code == 0) return written;
  }
}
