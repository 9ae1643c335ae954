// A simulator of the USB key SDK, for trying the addon without the vendor's
// library or a key. Keys are files in the folder named by the environment
// variable USBKEY_SIMULATOR_DIR: a file named after one drive letter ("E")
// is a key plugged into that drive, and its UTF-8 content is the key's data.
// A watcher thread polls the folder and reports keys that arrive, change or
// leave to the callback registered with InitSDK.
//
// The simulator runs inside the user's process in place of a vendor library,
// so nothing in the folder may take that process down: only regular files
// are keys, none is opened in a way that can block, no more of one is read
// than the key data buffer can take, and no exception leaves an entry point
// or the watcher thread.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "glibc_base_versions.h"
#include "usb_key_sdk.h"

#ifdef _WIN32
#define SIMULATOR_EXPORT extern "C"
#else
#define SIMULATOR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The entry points are exported under their plain names, as the vendor's
// SDK exports them. MSVC's linker takes one directive per entry point from
// the SDK's table; MinGW's takes a module-definition file that the CMake
// build writes from the same table. The simulator has no ClearData, which
// the addon only looks up.
#ifdef _MSC_VER
#define SIMULATOR_EXPORT_PLAIN_NAME(name, argument_bytes) \
  __pragma(comment(linker, "/EXPORT:" #name "=_" #name "@" #argument_bytes))
#define SIMULATOR_NO_EXPORT(name)
USBKEY_SDK_ENTRY_POINTS(SIMULATOR_EXPORT_PLAIN_NAME, SIMULATOR_NO_EXPORT)
#undef SIMULATOR_NO_EXPORT
#undef SIMULATOR_EXPORT_PLAIN_NAME
#endif

namespace {

using WideText = std::basic_string<WideChar>;
// The keys present: drive letter to the file's bytes.
using Keys = std::map<char, std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How long process exit may wait for the watcher to notice.
constexpr auto kTick = std::chrono::milliseconds(20);

// The most bytes of a key file that are read: three bytes of UTF-8 take
// one UTF-16 unit at most, so what lies beyond can never reach the SDK's
// key data buffer.
constexpr size_t kMaxKeyFileBytes = 3 * kKeyDataUnits;

// The folder and its files, in the system's own forms: on Windows wide
// paths, since the narrow ones would turn a name outside the ANSI code page
// into question marks; elsewhere bytes. Each system has the folder named by
// USBKEY_SIMULATOR_DIR, a walk over the folder's entries, a check for a
// regular file and a bounded read of one.
#ifdef _WIN32
using Path = std::filesystem::path;
using Name = Path::string_type;

Path Folder() {
  const wchar_t kName[] = L"USBKEY_SIMULATOR_DIR";
  DWORD size = GetEnvironmentVariableW(kName, nullptr, 0);
  if (size == 0) return Path();
  std::wstring folder(size, L'\0');
  DWORD length = GetEnvironmentVariableW(kName, &folder[0], size);
  if (length == 0 || length >= size) return Path();
  folder.resize(length);
  return Path(folder);
}

// Calls `visit` with the name and the path of each entry of `folder`; a
// folder that is missing or cannot be read has none.
template <typename Visit>
void ForEachEntry(const Path& folder, Visit visit) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end;
       !error && entry != end; entry.increment(error))
    visit(entry->path().filename().native(), entry->path());
}

// Whether `path` is a regular file, or a link to one.
bool IsRegularFile(const Path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::status(path, error));
}

// Reads the start of the file into `bytes`.
bool ReadKeyFile(const Path& path, std::string* bytes) {
  bytes->assign(kMaxKeyFileBytes, '\0');
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.read(&(*bytes)[0], static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<size_t>(file.gcount()));
  return true;
}
#else
using Path = std::string;
using Name = std::string;

// The prebuilt Linux simulator must load on glibc 2.28, which exports the
// stat functions only as __xstat64 and __fxstat64, with the version of the
// structure's layout first (1 on x86_64); glibc 2.33 added stat and fstat
// and kept these.
#ifdef USBKEY_GLIBC_BASE_VERSIONS
extern "C" int __xstat64(int layout, const char* path, struct stat* info);
extern "C" int __fxstat64(int layout, int file, struct stat* info);
USBKEY_BIND_TO_BASE_VERSION(__xstat64);
USBKEY_BIND_TO_BASE_VERSION(__fxstat64);
constexpr int kStatLayout = 1;
int PathStatus(const char* path, struct stat* info) {
  return __xstat64(kStatLayout, path, info);
}
int FileStatus(int file, struct stat* info) {
  return __fxstat64(kStatLayout, file, info);
}
#else
int PathStatus(const char* path, struct stat* info) { return stat(path, info); }
int FileStatus(int file, struct stat* info) { return fstat(file, info); }
#endif

Path Folder() {
  const char* folder = std::getenv("USBKEY_SIMULATOR_DIR");
  return folder == nullptr ? Path() : Path(folder);
}

// Calls `visit` with the name and the path of each entry of `folder`; a
// folder that is missing or cannot be read has none.
template <typename Visit>
void ForEachEntry(const Path& folder, Visit visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(folder.c_str()),
                                              closedir);
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries.get()))
    visit(Name(entry->d_name), folder + '/' + entry->d_name);
}

// Whether `path` is a regular file, or a link to one.
bool IsRegularFile(const Path& path) {
  struct stat info;
  return PathStatus(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Reads the start of the file into `bytes`. A file that is not regular (a
// FIFO that replaced the file since it was looked at, say) is not read.
bool ReadKeyFile(const Path& path, std::string* bytes) {
  bytes->assign(kMaxKeyFileBytes, '\0');
  // Opened without waiting, so that a FIFO cannot hold the open.
  int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat info;
  bool regular = FileStatus(file, &info) == 0 && S_ISREG(info.st_mode);
  size_t length = 0;
  while (regular && length < bytes->size()) {
    ssize_t count = read(file, &(*bytes)[length], bytes->size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length += static_cast<size_t>(count);
  }
  close(file);
  bytes->resize(length);
  return regular;
}
#endif

// The drive that a file name stands for: an upper-case ASCII letter, or 0
// for any name that is not one ASCII letter. The name is looked at in the
// system's own form, which needs no conversion that could fail.
char DriveLetter(const Name& name) {
  if (name.size() != 1) return 0;
  auto unit = static_cast<uint32_t>(name[0]);
  if (unit > 0x7F || !std::isalpha(static_cast<int>(unit))) return 0;
  return static_cast<char>(std::toupper(static_cast<int>(unit)));
}

// Reads the folder; a folder that is missing or cannot be read holds no keys.
// Files "e" and "E" are the same drive; the upper-case one wins.
Keys ReadKeys() {
  Keys keys;
  Path folder = Folder();
  if (folder.empty()) return keys;
  ForEachEntry(folder, [&keys](const Name& name, const Path& path) {
    char letter = DriveLetter(name);
    if (letter == 0 || !IsRegularFile(path)) return;
    bool upper =
        static_cast<uint32_t>(name[0]) == static_cast<uint32_t>(letter);
    if (!upper && keys.count(letter) != 0) return;
    std::string bytes;
    if (ReadKeyFile(path, &bytes)) keys[letter] = bytes;
  });
  return keys;
}

// Decodes UTF-8 into UTF-16; a byte that starts no valid sequence becomes
// U+FFFD.
WideText DecodeUtf8(const std::string& bytes) {
  WideText text;
  size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](size_t at) {
      return static_cast<unsigned char>(bytes[at]);
    };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    uint32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
            (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      text.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      text.push_back(static_cast<WideChar>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(
          static_cast<WideChar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<WideChar>(code));
    }
    i += length;
  }
  return text;
}

// The watcher: one thread for the process, started by the first InitSDK and
// stopped when the library is unloaded at process exit. It sleeps in short
// ticks and watches a flag, so that stopping needs no lock: on Windows the
// system has ended every other thread before it unloads the library, and an
// ended thread may have held one. For the same reason the thread is let go
// there rather than joined, which would wait forever.
struct Watcher {
  std::mutex startLock;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::atomic<ConnectionStateCallback> callback{nullptr};

  ~Watcher() {
    stopping = true;
    if (!thread.joinable()) return;
#ifdef _WIN32
    thread.detach();
#else
    thread.join();
#endif
  }
};

Watcher watcher;

void Report(char letter, uint8_t present) {
  ConnectionStateCallback handler = watcher.callback;
  if (handler == nullptr) return;
  const WideChar driveName[] = {static_cast<WideChar>(letter), ':', '\\', 0};
  handler(driveName, present);
}

// Compares the folder with what it held before and reports the keys that
// left, then those that arrived or changed.
void Poll(Keys* known) {
  Keys now = ReadKeys();
  for (const auto& key : *known)
    if (now.count(key.first) == 0) Report(key.first, 0);
  for (const auto& key : now) {
    auto before = known->find(key.first);
    if (before == known->end() || before->second != key.second)
      Report(key.first, 1);
  }
  known->swap(now);
}

void Watch(Keys known) {
  while (true) {
    for (auto slept = kTick; slept <= kPollInterval; slept += kTick) {
      std::this_thread::sleep_for(kTick);
      if (watcher.stopping) return;
    }
    try {
      Poll(&known);
    } catch (...) {
      // A poll that failed (out of memory, say) is tried again next time.
    }
  }
}

// Writes the key's data as UTF-16 within the buffer, terminator included,
// never ending on the first half of a surrogate pair. Returns the number of
// units written, or -1 when no key is in the drive.
int32_t CopyKeyData(WideChar driveLetter, WideChar* keyData) {
  if (driveLetter > 0x7F) return -1;
  Keys keys = ReadKeys();
  auto key =
      keys.find(static_cast<char>(std::toupper(static_cast<int>(driveLetter))));
  if (key == keys.end()) return -1;
  WideText text = DecodeUtf8(key->second);
  size_t count = std::min(text.size(), kKeyDataUnits - 1);
  if (count > 0 && count < text.size() && text[count - 1] >= 0xD800 &&
      text[count - 1] <= 0xDBFF)
    --count;
  std::copy(text.begin(), text.begin() + count, keyData);
  keyData[count] = 0;
  return static_cast<int32_t>(count);
}

}  // namespace

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL
InitSDK(ConnectionStateCallback callback) {
  watcher.callback = callback;
  try {
    std::lock_guard<std::mutex> guard(watcher.startLock);
    if (!watcher.thread.joinable() && !watcher.stopping)
      watcher.thread = std::thread(Watch, ReadKeys());
    return 0;
  } catch (...) {
    return -1;
  }
}

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL
GetRemovableDrives(WideChar* driveList) {
  size_t count = 0;
  try {
    for (const auto& key : ReadKeys()) {
      if (count == kDriveListUnits - 1) break;
      driveList[count++] = static_cast<WideChar>(key.first);
    }
  } catch (...) {
    count = 0;
  }
  driveList[count] = 0;
  return 0;
}

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL GetData(WideChar driveLetter,
                                                 WideChar* keyData) {
  try {
    return CopyKeyData(driveLetter, keyData);
  } catch (...) {
    return -1;
  }
}
