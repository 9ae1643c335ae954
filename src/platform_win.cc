#include "platform.h"

#include <windows.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

const char kSdkLibraryName[] = "USBKeySDK.dll";

static_assert(sizeof(StaticLock) == sizeof(SRWLOCK),
              "StaticLock holds an SRWLOCK");

void AcquireLock(StaticLock* lock) {
  AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock));
}

void ReleaseLock(StaticLock* lock) {
  ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock));
}

namespace {

// Calls `get(buffer, size)`, a Windows function that fills a buffer with a
// string and returns its length, with a buffer that grows until the string
// fits. An empty result means that the system has no such string.
template <typename Get>
std::wstring SystemString(Get get) {
  std::wstring text(MAX_PATH, L'\0');
  while (true) {
    DWORD length = get(&text[0], static_cast<DWORD>(text.size()));
    if (length == 0) return std::wstring();
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The folders that the standard search order for libraries walks, less the
// current folder: a planted library there must never load. PATH entries
// that are not absolute would also resolve against the current folder, and
// so would a drive-relative one such as "Z:dir".
bool IsAbsolutePath(const std::wstring& path) {
  bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  bool share = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
  return drive || share;
}

// The loader expects backslashes; PATH may be written with forward slashes.
std::wstring WithBackslashes(std::wstring path) {
  for (wchar_t& unit : path)
    if (unit == L'/') unit = L'\\';
  return path;
}

bool IsFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring InFolder(std::wstring folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder + name;
}

// The absolute folders of PATH, in its order, with backslashes.
std::vector<std::wstring> AbsolutePathFolders() {
  std::wstring searchPath = SystemString([](wchar_t* buffer, DWORD size) {
    return GetEnvironmentVariableW(L"PATH", buffer, size);
  });
  std::vector<std::wstring> folders;
  for (size_t start = 0; start <= searchPath.size();) {
    size_t end = searchPath.find(L';', start);
    if (end == std::wstring::npos) end = searchPath.size();
    std::wstring folder =
        WithBackslashes(searchPath.substr(start, end - start));
    if (IsAbsolutePath(folder)) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

// The first library of this name in the search order, or an empty string.
std::wstring FindLibrary(const std::wstring& name) {
  std::wstring program = SystemString([](wchar_t* buffer, DWORD size) {
    DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    // A name cut to the buffer fills it completely; ask again with more.
    return length == size ? size : length;
  });
  std::wstring windows = SystemString(GetWindowsDirectoryW);
  std::vector<std::wstring> folders = {
      program.substr(0, program.find_last_of(L"\\/") + 1),
      SystemString(GetSystemDirectoryW),
      // The 16-bit system folder, which the system has no function for.
      windows.empty() ? windows : InFolder(windows, L"System"),
      windows,
  };
  std::vector<std::wstring> searchPath = AbsolutePathFolders();
  folders.insert(folders.end(), searchPath.begin(), searchPath.end());
  for (const std::wstring& folder : folders) {
    std::wstring path = InFolder(folder, name);
    if (IsAbsolutePath(folder) && IsFile(path)) return path;
  }
  return std::wstring();
}

// Loads the library at `path`, a full path, with the libraries it needs
// looked for in its own folder, the program's folder, the absolute folders
// of PATH (added for this one load) and the system folder, in that order;
// the folders of PATH among themselves in an order the system leaves open.
// The standard search would try the current folder before PATH.
HMODULE LoadWithoutCurrentFolder(const std::wstring& path) {
  std::vector<DLL_DIRECTORY_COOKIE> added;
  for (const std::wstring& folder : AbsolutePathFolders()) {
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(folder.c_str());
    if (cookie != nullptr) added.push_back(cookie);
  }
  HMODULE library = LoadLibraryExW(
      path.c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  DWORD error = GetLastError();
  for (DLL_DIRECTORY_COOKIE cookie : added) RemoveDllDirectory(cookie);
  SetLastError(error);
  return library;
}

// Takes the current folder out of the search that the process's later loads
// by name walk, the SDK's own included, unless the process already set a
// DLL directory of its own. Naming the system folder there leaves the order
// of the other folders as it was: that folder takes the current folder's
// place, right after the program's folder, ahead of its own usual place.
// An empty name would mean "no current folder" on Windows, but Wine keeps
// the current folder for it.
void KeepCurrentFolderOutOfLaterLoads() {
  wchar_t set[1] = {};
  if (GetDllDirectoryW(1, set) != 0) return;
  std::wstring system = SystemString(GetSystemDirectoryW);
  if (!system.empty()) SetDllDirectoryW(system.c_str());
}

}  // namespace

void* LoadSharedLibrary(const char* name, unsigned long* error) {
  // A name with a folder in it is a path, made whole with backslashes (as
  // GetFullPathNameW leaves it), which the loader asks for when it searches
  // the library's own folder.
  std::wstring file(name, name + strlen(name));
  std::wstring path;
  if (file.find_first_of(L"\\/") != std::wstring::npos) {
    path = SystemString([&](wchar_t* buffer, DWORD size) {
      return GetFullPathNameW(file.c_str(), size, buffer, nullptr);
    });
  } else {
    path = FindLibrary(file);
  }
  if (path.empty()) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  // Before the library's own start-up code runs, which may load others.
  KeepCurrentFolderOutOfLaterLoads();
  HMODULE library = LoadWithoutCurrentFolder(path);
  if (library == nullptr) *error = GetLastError();
  return library;
}

void* ResolveSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

void* ResolveEntryPoint(void* library, const char* name,
                        unsigned argumentBytes) {
  std::string bytes = "@" + std::to_string(argumentBytes);
  const std::string names[] = {name, "_" + std::string(name) + bytes,
                               name + bytes};
  for (const std::string& exported : names) {
    void* address = ResolveSymbol(library, exported.c_str());
    if (address != nullptr) return address;
  }
  return nullptr;
}

void PinThisModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
      reinterpret_cast<LPCWSTR>(&PinThisModule), &self);
}

size_t ConvertToUtf8(const WideChar* text, size_t units, char* out,
                     size_t size) {
  if (units == 0) return 0;
  int written =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out,
                          static_cast<int>(size), nullptr, nullptr);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// Windows pipes block, so a write waits for a full pipe by itself. The C
// runtime's stream writes each "\n" as CR LF and enters its failed state on
// a failed write, after which it drops every line.
void WriteStdoutLine(const char* line, size_t length) {
  std::cout.write(line, static_cast<std::streamsize>(length));
  std::cout.flush();
}
