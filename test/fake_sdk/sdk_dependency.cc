// A library that a fake SDK needs, for the tests of where the SDK's own
// dependencies are looked for. It tells which copy of it was loaded: the
// name of the folder it was loaded from.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) size_t
    SdkDependencyFolder(wchar_t* out, size_t size) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&SdkDependencyFolder), &self);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(self, path, MAX_PATH);
  // The folder is the path's second-to-last component.
  std::wstring file(path);
  std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
  std::wstring name = folder.substr(folder.find_last_of(L"\\/") + 1);
  size_t count = name.size() < size ? name.size() : size - 1;
  name.copy(out, count);
  out[count] = L'\0';
  return count;
}
