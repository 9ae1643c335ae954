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

#include <fstream>
#else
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
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "usb_key_sdk.h"

#ifdef _WIN32
#define SIMULATOR_EXPORT extern "C"
#else
#define SIMULATOR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The entry points are exported under their plain names, as the vendor's
// SDK exports them. MSVC's linker takes one directive per entry point from
// the SDK's table; MinGW's takes a module-definition file that the CMake
// build writes from the same table.
#ifdef _MSC_VER
#define SIMULATOR_EXPORT_PLAIN_NAME(name, argument_bytes) \
  __pragma(comment(linker, "/EXPORT:" #name "=_" #name "@" #argument_bytes))
USBKEY_SDK_ENTRY_POINTS(SIMULATOR_EXPORT_PLAIN_NAME)
#undef SIMULATOR_EXPORT_PLAIN_NAME
#endif

namespace {

namespace fs = std::filesystem;

using WideText = std::basic_string<WideChar>;
// The keys present: drive letter to the file's bytes.
using Keys = std::map<char, std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How long process exit may wait for the watcher to notice.
constexpr auto kTick = std::chrono::milliseconds(20);

// The folder named by USBKEY_SIMULATOR_DIR, as the system's own path type:
// on Windows from the wide environment, where the narrow one would turn a
// name outside the ANSI code page into question marks.
fs::path Folder() {
#ifdef _WIN32
  const wchar_t kName[] = L"USBKEY_SIMULATOR_DIR";
  DWORD size = GetEnvironmentVariableW(kName, nullptr, 0);
  if (size == 0) return fs::path();
  std::wstring folder(size, L'\0');
  DWORD length = GetEnvironmentVariableW(kName, &folder[0], size);
  if (length == 0 || length >= size) return fs::path();
  folder.resize(length);
  return fs::path(folder);
#else
  const char* folder = std::getenv("USBKEY_SIMULATOR_DIR");
  return folder == nullptr ? fs::path() : fs::path(folder);
#endif
}

// The drive that a file name stands for: an upper-case ASCII letter, or 0
// for any name that is not one ASCII letter. The name is looked at in the
// system's own form, which needs no conversion that could fail.
char DriveLetter(const fs::path::string_type& name) {
  if (name.size() != 1) return 0;
  auto unit = static_cast<uint32_t>(name[0]);
  if (unit > 0x7F || !std::isalpha(static_cast<int>(unit))) return 0;
  return static_cast<char>(std::toupper(static_cast<int>(unit)));
}

// The most bytes of a key file that are read: three bytes of UTF-8 take
// one UTF-16 unit at most, so what lies beyond can never reach the SDK's
// key data buffer.
constexpr size_t kMaxKeyFileBytes = 3 * kKeyDataUnits;

// Reads the start of a regular file into `bytes`. A file that is not
// regular (a FIFO that replaced the file, say) is not read at all.
bool ReadKeyFile(const fs::path& path, std::string* bytes) {
  bytes->assign(kMaxKeyFileBytes, '\0');
#ifdef _WIN32
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.read(&(*bytes)[0], static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<size_t>(file.gcount()));
  return true;
#else
  // Opened without waiting, so that a FIFO cannot hold the open.
  int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return false;
  struct stat info;
  bool regular = fstat(file, &info) == 0 && S_ISREG(info.st_mode);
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
#endif
}

// Reads the folder; a folder that is missing or cannot be read holds no keys.
// Files "e" and "E" are the same drive; the upper-case one wins.
Keys ReadKeys() {
  Keys keys;
  fs::path folder = Folder();
  if (folder.empty()) return keys;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path::string_type name = entry->path().filename().native();
    char letter = DriveLetter(name);
    if (letter == 0) continue;
    std::error_code typeError;
    if (!fs::is_regular_file(entry->status(typeError))) continue;
    bool upper = static_cast<uint32_t>(name[0]) == static_cast<uint32_t>(letter);
    if (!upper && keys.count(letter) != 0) continue;
    std::string bytes;
    if (ReadKeyFile(entry->path(), &bytes)) keys[letter] = bytes;
  }
  return keys;
}

// Decodes UTF-8 into UTF-16; a byte that starts no valid sequence becomes
// U+FFFD.
WideText DecodeUtf8(const std::string& bytes) {
  WideText text;
  size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                  : (lead >> 3) == 0x1E ? 4 : 0;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F : lead & 0x07;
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
      text.push_back(static_cast<WideChar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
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
    if (before == known->end() || before->second != key.second) Report(key.first, 1);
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
  auto key = keys.find(static_cast<char>(std::toupper(static_cast<int>(driveLetter))));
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

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL InitSDK(ConnectionStateCallback callback) {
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

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL GetRemovableDrives(WideChar* driveList) {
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

SIMULATOR_EXPORT int32_t USBKEY_SDK_CALL GetData(WideChar driveLetter, WideChar* keyData) {
  try {
    return CopyKeyData(driveLetter, keyData);
  } catch (...) {
    return -1;
  }
}
