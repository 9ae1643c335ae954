#include "platform.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "glibc_base_versions.h"

// Since glibc 2.34 the loader's functions live in libc.so.6 under the
// version GLIBC_2.34; their first version is still there, as the same
// functions. Bound to it, with libdl.so.2 needed too (the build adds it),
// they come from libdl.so.2 on an older glibc and from libc.so.6 on a newer
// one, whose libdl.so.2 is empty.
#ifdef USBKEY_GLIBC_BASE_VERSIONS
USBKEY_BIND_TO_BASE_VERSION(dlopen);
USBKEY_BIND_TO_BASE_VERSION(dlsym);
USBKEY_BIND_TO_BASE_VERSION(dladdr);
USBKEY_BIND_TO_BASE_VERSION(dlclose);
#endif

#ifdef __APPLE__
const char kSdkLibraryName[] = "libUSBKeySDK.dylib";
#else
const char kSdkLibraryName[] = "libUSBKeySDK.so";
#endif

void AcquireLock(StaticLock* lock) { pthread_mutex_lock(lock); }

void ReleaseLock(StaticLock* lock) { pthread_mutex_unlock(lock); }

void* LoadSharedLibrary(const char* name, unsigned long* error) {
  errno = 0;
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = static_cast<unsigned long>(errno);
  return library;
}

void* ResolveSymbol(void* library, const char* name) {
  return dlsym(library, name);
}

void* ResolveEntryPoint(void* library, const char* name,
                        unsigned /* argumentBytes */) {
  return ResolveSymbol(library, name);
}

void PinThisModule() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PinThisModule), &info) == 0) return;
  // Reopening the loaded module with RTLD_NODELETE marks it as never to be
  // unloaded; the handle itself is not needed afterwards.
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (self != nullptr) dlclose(self);
}

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes one code point as UTF-8 and returns the number of bytes.
size_t EncodeUtf8(uint32_t code, char* bytes) {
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

// Set once a write to standard output has failed for good.
std::atomic<bool> stdoutFailed{false};

// Writes all of `bytes`, waiting while the descriptor is a full
// non-blocking pipe. Returns false on any other failure.
bool WriteAll(int descriptor, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t written = write(descriptor, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready = {descriptor, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

size_t ConvertToUtf8(const WideChar* text, size_t units, char* out,
                     size_t size) {
  size_t written = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t code = text[i];
    if (IsHighSurrogate(code) && i + 1 < units && IsLowSurrogate(text[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
      code = kReplacementCharacter;
    }
    char bytes[4];
    size_t length = EncodeUtf8(code, bytes);
    if (length > size - written) return 0;
    memcpy(out + written, bytes, length);
    written += length;
  }
  return written;
}

void WriteStdoutLine(const char* line, size_t length) {
  if (stdoutFailed.load(std::memory_order_relaxed)) return;
  // Whatever the process wrote through the C runtime's stdout comes first.
  fflush(stdout);
  if (!WriteAll(fileno(stdout), line, length))
    stdoutFailed.store(true, std::memory_order_relaxed);
}
