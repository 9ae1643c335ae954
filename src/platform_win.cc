#include "platform.h"

#include <windows.h>

#include <cstdlib>

const char kSdkLibraryName[] = "USBKeySDK.dll";

void* LoadSharedLibrary(const char* name, unsigned long* error) {
  HMODULE library = LoadLibraryA(name);
  if (library == nullptr) *error = GetLastError();
  return library;
}

void* ResolveSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

size_t NarrowDefaultLocale(char* out, const WideChar* text, size_t size) {
  return wcstombs(out, text, size);
}

size_t WidenDefaultLocale(WideChar* out, const char* text, size_t units) {
  return mbstowcs(out, text, units);
}

int ConvertToUtf8(const WideChar* text, char* out, int size) {
  return WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr,
                             nullptr);
}
