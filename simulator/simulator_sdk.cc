// A simulator of the USB key SDK, for trying the addon without the vendor's
// library or a key. Keys are files in the folder named by the environment
// variable USBKEY_SIMULATOR_DIR: a file named after one drive letter ("E")
// is a key plugged into that drive, and its UTF-8 content is the key's data.
// A watcher thread polls the folder and reports keys that arrive, change or
// leave to the callback registered with InitSDK.
//
// The simulator runs inside the user's process in place of a vendor library,
// so nothing in the folder may take that process down or make it read what
// lies outside the folder: only regular files that stand in the folder
// itself are keys (no symbolic link, no reparse point), none is opened in a
// way that can block, no more of one is read than the key data buffer can
// take, and no exception leaves an entry point or the watcher thread. Only
// the names that can be drives are looked up, so that a folder crowded with
// other files costs no more than an empty one.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
// The keys present: drive letter (upper case) to the file's bytes.
using Keys = std::map<char, std::string>;

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// How long process exit may wait for the watcher to notice.
constexpr auto kTick = std::chrono::milliseconds(20);

// The most bytes of a key file that are read: three bytes of UTF-8 take
// one UTF-16 unit at most, so what lies beyond can never reach the SDK's
// key data buffer.
constexpr size_t kMaxKeyFileBytes = 3 * kKeyDataUnits;

constexpr WideChar kReplacementCharacter = 0xFFFD;

// The folder and its files, in the system's own forms: on Windows wide
// paths, since the narrow ones would turn a name outside the ANSI code page
// into question marks; elsewhere a descriptor of the folder, in which each
// name is looked up. Each system has the folder named by
// USBKEY_SIMULATOR_DIR, open for the lookups of one read of it, and a
// bounded read of the regular file of a one-letter name that stands in it,
// decided on the file that was opened, not on its name beforehand.
#ifdef _WIN32
using Path = std::filesystem::path;

Path FolderPath() {
  const wchar_t kName[] = L"USBKEY_SIMULATOR_DIR";
  DWORD size = GetEnvironmentVariableW(kName, nullptr, 0);
  if (size == 0) return Path();
  std::wstring folder(size, L'\0');
  DWORD length = GetEnvironmentVariableW(kName, &folder[0], size);
  if (length == 0 || length >= size) return Path();
  folder.resize(length);
  return Path(folder);
}

struct KeyFolder {
  Path path = FolderPath();

  bool IsOpen() const { return !path.empty(); }
};

// Reads the start of the file into `bytes`. The file is opened itself, not
// what a reparse point (a symbolic link, a junction) leads to, and is read
// only when it is a plain file on a disk: no reparse point, no folder, no
// device. Others may still rename, replace or delete it meanwhile.
bool ReadKeyFile(const KeyFolder& folder, char name, std::string* bytes) {
  Path path = folder.path / std::wstring(1, static_cast<wchar_t>(name));
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                 GetFileInformationByHandle(file, &info) != 0 &&
                 (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY |
                                           FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  bytes->assign(kMaxKeyFileBytes, '\0');
  size_t length = 0;
  while (regular && length < bytes->size()) {
    DWORD count = 0;
    if (!ReadFile(file, &(*bytes)[length],
                  static_cast<DWORD>(bytes->size() - length), &count,
                  nullptr) ||
        count == 0)
      break;
    length += count;
  }
  CloseHandle(file);
  bytes->resize(length);
  return regular;
}
#else
// The prebuilt Linux simulator must load on glibc 2.28, which exports fstat
// only as __fxstat64, with the version of the structure's layout first (1
// on x86_64); glibc 2.33 added fstat and kept it.
#ifdef USBKEY_GLIBC_BASE_VERSIONS
extern "C" int __fxstat64(int layout, int file, struct stat* info);
USBKEY_BIND_TO_BASE_VERSION(__fxstat64);
constexpr int kStatLayout = 1;
int FileStatus(int file, struct stat* info) {
  return __fxstat64(kStatLayout, file, info);
}
#else
int FileStatus(int file, struct stat* info) { return fstat(file, info); }
#endif

// Linux opens the folder for lookups alone, which needs no permission to
// list it; elsewhere it is opened for reading.
#ifdef O_PATH
constexpr int kFolderAccess = O_PATH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

struct KeyFolder {
  KeyFolder() {
    const char* path = std::getenv("USBKEY_SIMULATOR_DIR");
    descriptor = path == nullptr || *path == '\0'
                     ? -1
                     : open(path, kFolderAccess | O_DIRECTORY | O_CLOEXEC);
  }
  ~KeyFolder() {
    if (descriptor >= 0) close(descriptor);
  }
  KeyFolder(const KeyFolder&) = delete;
  KeyFolder& operator=(const KeyFolder&) = delete;

  bool IsOpen() const { return descriptor >= 0; }

  int descriptor;
};

// Reads the start of the file into `bytes`. A symbolic link is not
// followed, and a file that is not regular (a FIFO, say, or a device that a
// name was swapped to meanwhile) is not read.
bool ReadKeyFile(const KeyFolder& folder, char name, std::string* bytes) {
  const char fileName[] = {name, '\0'};
  // Opened without waiting, so that a FIFO cannot hold the open.
  int file = openat(folder.descriptor, fileName,
                    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat info;
  bool regular = FileStatus(file, &info) == 0 && S_ISREG(info.st_mode);
  bytes->assign(kMaxKeyFileBytes, '\0');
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

// The key in a drive: the file named by its letter in upper case, else the
// one named in lower case ("E" wins over "e").
std::optional<std::string> ReadKey(const KeyFolder& folder, char letter) {
  std::string bytes;
  for (char name : {letter, static_cast<char>(std::tolower(letter))}) {
    if (ReadKeyFile(folder, name, &bytes)) return bytes;
  }
  return std::nullopt;
}

// Reads the keys of every drive; a folder that is missing or cannot be
// opened holds none.
Keys ReadKeys() {
  Keys keys;
  KeyFolder folder;
  if (!folder.IsOpen()) return keys;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::optional<std::string> bytes = ReadKey(folder, letter);
    if (bytes) keys.emplace(letter, std::move(*bytes));
  }
  return keys;
}

// The well-formed UTF-8 sequences by their lead byte, as the Unicode
// Standard lists them: the last lead of each row, the bytes that follow
// it, the bits of the lead that the code point keeps, and the range of the
// byte right after it, which rules out the overlong forms, the surrogates
// and what lies above U+10FFFF. Every later byte is 80 to BF.
struct Utf8Sequence {
  unsigned char lastLead;
  size_t needed;
  unsigned char leadBits;
  unsigned char lowest;
  unsigned char highest;
};
constexpr Utf8Sequence kUtf8Sequences[] = {
    {0xDF, 1, 0x1F, 0x80, 0xBF}, {0xE0, 2, 0x0F, 0xA0, 0xBF},
    {0xEC, 2, 0x0F, 0x80, 0xBF}, {0xED, 2, 0x0F, 0x80, 0x9F},
    {0xEF, 2, 0x0F, 0x80, 0xBF}, {0xF0, 3, 0x07, 0x90, 0xBF},
    {0xF3, 3, 0x07, 0x80, 0xBF}, {0xF4, 3, 0x07, 0x80, 0x8F},
};

// The sequence that `lead` starts, or nullptr for a byte that starts none
// (a continuation byte, C0, C1, or F5 and above).
const Utf8Sequence* SequenceOf(unsigned char lead) {
  if (lead < 0xC2) return nullptr;
  for (const Utf8Sequence& sequence : kUtf8Sequences)
    if (lead <= sequence.lastLead) return &sequence;
  return nullptr;
}

// Decodes UTF-8 into UTF-16, up to the first NUL, which ends the data. A
// byte order mark is text like any other (U+FEFF). Each piece that is no
// character becomes one U+FFFD, as the Unicode Standard recommends and as
// Node's own decoder does: the longest start of a valid sequence, or else
// one byte. So encoded surrogates, overlong forms and values above U+10FFFF
// become U+FFFD too.
WideText DecodeUtf8(const std::string& bytes) {
  WideText text;
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i++]);
    if (lead == 0) break;
    if (lead < 0x80) {
      text.push_back(lead);
      continue;
    }
    const Utf8Sequence* sequence = SequenceOf(lead);
    if (sequence == nullptr) {
      text.push_back(kReplacementCharacter);
      continue;
    }
    size_t needed = sequence->needed;
    uint32_t code = lead & sequence->leadBits;
    unsigned char lowest = sequence->lowest;
    unsigned char highest = sequence->highest;
    for (; needed > 0 && i < bytes.size(); --needed, ++i) {
      auto next = static_cast<unsigned char>(bytes[i]);
      if (next < lowest || next > highest) break;
      code = (code << 6) | (next & 0x3F);
      lowest = 0x80;
      highest = 0xBF;
    }
    if (needed > 0) {
      text.push_back(kReplacementCharacter);
    } else if (code >= 0x10000) {
      text.push_back(static_cast<WideChar>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(
          static_cast<WideChar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<WideChar>(code));
    }
  }
  return text;
}

// What the addon was last given for each drive, which the watcher compares
// the folder with: the bytes of the key file as an event or a GetData since
// last found them, or nothing when a GetData found no key where one had
// been. Comparing with what the watcher itself last saw would not do: a file
// that changes between a poll and the GetData of its event, then changes
// back, would leave the addon with the text between and bring no event.
using Seen = std::map<char, std::optional<std::string>>;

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
  // Never held across a read of the folder or a call of the callback.
  std::mutex seenLock;
  Seen seen;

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

// Records what a GetData gave the addon for a drive.
void RememberRead(char letter, const std::optional<std::string>& bytes) {
  std::lock_guard<std::mutex> guard(watcher.seenLock);
  auto entry = watcher.seen.find(letter);
  if (bytes)
    watcher.seen[letter] = *bytes;
  else if (entry != watcher.seen.end())
    entry->second.reset();
}

// Compares the folder with what the addon was last given and reports the
// keys that left, then those that arrived or changed. What the folder holds
// now is recorded before the reports, so that the GetData of each event
// records what it found over it.
void Poll() {
  Keys now = ReadKeys();
  std::vector<std::pair<char, uint8_t>> reports;
  {
    std::lock_guard<std::mutex> guard(watcher.seenLock);
    for (const auto& drive : watcher.seen)
      if (now.count(drive.first) == 0) reports.emplace_back(drive.first, 0);
    for (const auto& key : now) {
      auto before = watcher.seen.find(key.first);
      if (before == watcher.seen.end() || before->second != key.second)
        reports.emplace_back(key.first, 1);
    }
    watcher.seen = Seen(now.begin(), now.end());
  }
  for (const auto& report : reports) Report(report.first, report.second);
}

void Watch() {
  while (true) {
    for (auto slept = kTick; slept <= kPollInterval; slept += kTick) {
      std::this_thread::sleep_for(kTick);
      if (watcher.stopping) return;
    }
    try {
      Poll();
    } catch (...) {
      // A poll that failed (out of memory, say) is tried again next time.
    }
  }
}

// Writes the key's data as UTF-16 within the buffer, terminator included,
// never ending on the first half of a surrogate pair. Returns the number of
// units written, or -1 when no key is in the drive.
int32_t CopyKeyData(WideChar driveLetter, WideChar* keyData) {
  if (driveLetter > 0x7F || !std::isalpha(static_cast<int>(driveLetter)))
    return -1;
  auto letter = static_cast<char>(std::toupper(static_cast<int>(driveLetter)));
  std::optional<std::string> bytes;
  {
    KeyFolder folder;
    if (folder.IsOpen()) bytes = ReadKey(folder, letter);
  }
  RememberRead(letter, bytes);
  if (!bytes) return -1;
  WideText text = DecodeUtf8(*bytes);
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
    if (!watcher.thread.joinable() && !watcher.stopping) {
      Keys present = ReadKeys();
      {
        std::lock_guard<std::mutex> seenGuard(watcher.seenLock);
        watcher.seen = Seen(present.begin(), present.end());
      }
      watcher.thread = std::thread(Watch);
    }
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
