// What differs between Windows and the other systems: the wide character
// type, loading a library, and the C runtime's text conversions. Each system
// has one implementation file, platform_win.cc or platform_posix.cc, and the
// build picks the one that fits.
#ifndef USBKEY_PLATFORM_H_
#define USBKEY_PLATFORM_H_

#include <cstddef>

// One UTF-16 code unit. Windows' wchar_t is 16 bits wide; elsewhere wchar_t
// is 32 bits, so char16_t takes its place.
#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// The SDK library's bare file name, so that the system's search order for
// libraries decides which file is loaded.
extern const char kSdkLibraryName[];

// Loads a library by name. On failure returns nullptr and stores the
// system's code for the failure in `error`: GetLastError() on Windows, the
// errno that dlopen() left elsewhere.
void* LoadSharedLibrary(const char* name, unsigned long* error);

// Returns the address that the library exports under `name`, or nullptr.
void* ResolveSymbol(void* library, const char* name);

// Narrows a wide string as wcstombs() does in the C runtime's default "C"
// locale: each unit up to 0xFF becomes the byte of the same value, the
// terminator is copied and ends the conversion, at most `size` bytes are
// written, and a unit above 0xFF ends it with (size_t)-1, the bytes before
// that unit written and no terminator added.
size_t NarrowDefaultLocale(char* out, const WideChar* text, size_t size);

// Widens a narrow string as mbstowcs() does in the default locale: each byte
// becomes the unit of the same value; at most `units` units are written.
size_t WidenDefaultLocale(WideChar* out, const char* text, size_t units);

// Converts a NUL-terminated wide string to UTF-8 with the results of
// WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr):
// with `out` null it returns the bytes needed, the terminator included;
// otherwise the bytes written, or 0 when they do not fit. A lone surrogate
// becomes U+FFFD.
int ConvertToUtf8(const WideChar* text, char* out, int size);

#endif  // USBKEY_PLATFORM_H_
