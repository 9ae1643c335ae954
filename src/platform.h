// What differs between Windows and the other systems: the wide character
// type, finding and loading the SDK library, keeping this module loaded,
// the cache's lock, the UTF-8 conversion and the trace's writes. Each system
// has one implementation file, platform_win.cc or platform_posix.cc, and the
// build picks the one that fits.
#ifndef USBKEY_PLATFORM_H_
#define USBKEY_PLATFORM_H_

#include <cstddef>

#ifndef _WIN32
#include <pthread.h>
#endif

// One UTF-16 code unit. Windows' wchar_t is 16 bits wide; elsewhere wchar_t
// is 32 bits, so char16_t takes its place.
#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// A mutual-exclusion lock that needs no code to start and none to end, so
// that it can be a module-wide static: an SRWLOCK on Windows (one pointer,
// zero when unlocked), a pthread mutex elsewhere.
#ifdef _WIN32
struct StaticLock {
  void* state;
};
#define STATIC_LOCK_INITIALIZER \
  { nullptr }
#else
using StaticLock = pthread_mutex_t;
#define STATIC_LOCK_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif

void AcquireLock(StaticLock* lock);
void ReleaseLock(StaticLock* lock);

// The SDK library's file name.
extern const char kSdkLibraryName[];

// Loads a library by file name, or by path when `name` holds a folder
// separator. For a file name, Windows looks in the host program's folder,
// the system folder, the 16-bit system folder, the Windows folder and each
// absolute folder of PATH, in that order, and never in the current folder;
// the libraries that the loaded one needs are looked for in its own folder,
// the program's folder, the absolute folders of PATH and the system folder,
// never in the current folder either. Before the load, Windows takes the
// current folder out of the search for every later load by name in the
// process (and in the processes it starts), so that what the library loads
// itself never comes from there: it sets the process's DLL directory to the
// system folder, unless the process has set one already. Elsewhere the
// dynamic loader's search (LD_LIBRARY_PATH and the system's folders)
// applies, which has no current folder in it. On failure returns
// nullptr and stores the system's code for the failure in `error`:
// GetLastError() on Windows (126 when no folder holds the file or one it
// needs), the errno that dlopen() left elsewhere.
void* LoadSharedLibrary(const char* name, unsigned long* error);

// Returns the address that the library exports under `name`, or nullptr.
void* ResolveSymbol(void* library, const char* name);

// Returns the address of the SDK entry point `name`, whose arguments take
// `argumentBytes` bytes on the stack, or nullptr. A 32-bit Windows library
// may export a stdcall function under a decorated name, so Windows looks for
// the plain name, then "_Name@N" (MSVC without a module-definition file),
// then "Name@N" (MinGW without --kill-at); elsewhere only the plain name
// exists.
void* ResolveEntryPoint(void* library, const char* name,
                        unsigned argumentBytes);

// Keeps the module that holds this code loaded until the process ends,
// whoever unloads it: the SDK may call the module's handler at any time.
void PinThisModule();

// Converts `units` UTF-16 code units of `text` to UTF-8 in `out`, `size`
// bytes, without adding a terminator, and returns the bytes written; 0 when
// they do not fit. A lone surrogate becomes U+FFFD.
size_t ConvertToUtf8(const WideChar* text, size_t units, char* out,
                     size_t size);

// Writes one trace line of `length` bytes, its "\n" included, to standard
// output in text mode and flushes it. A full pipe is waited for; after a
// write that fails for any other reason every later line is dropped.
void WriteStdoutLine(const char* line, size_t length);

#endif  // USBKEY_PLATFORM_H_
