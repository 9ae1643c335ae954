// The simulator SDK's contract, exercised the way the addon calls it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "usb_key_sdk.h"

namespace {

namespace fs = std::filesystem;

// The simulator's callback records each event for the test to wait on.
std::mutex eventsLock;
std::condition_variable eventsChanged;
std::vector<std::string> events;

int32_t USBKEY_SDK_CALL RecordEvent(const WideChar* driveName,
                                    uint8_t present) {
  std::string name;
  for (; *driveName != 0; ++driveName)
    name.push_back(static_cast<char>(*driveName));
  std::lock_guard<std::mutex> guard(eventsLock);
  events.push_back(name + std::to_string(present));
  eventsChanged.notify_all();
  return 0;
}

class Simulator : public testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("usbkey-simulator-" +
         std::to_string(
             std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
    SetFolder(folder_.string());
    unsigned long error = 0;
    void* library = LoadSharedLibrary(USBKEY_SIMULATOR_PATH, &error);
    ASSERT_NE(library, nullptr) << error;
    initSdk_ =
        reinterpret_cast<InitSDKFunction>(ResolveSymbol(library, "InitSDK"));
    getData_ =
        reinterpret_cast<GetDataFunction>(ResolveSymbol(library, "GetData"));
    listDrives_ = reinterpret_cast<GetRemovableDrivesFunction>(
        ResolveSymbol(library, "GetRemovableDrives"));
    ASSERT_TRUE(initSdk_ && getData_ && listDrives_);
  }

  // The simulator's thread may be reading the folder just then, and Windows
  // refuses to remove it under that: a few tries, a moment apart.
  void TearDown() override {
    std::error_code error;
    for (int attempt = 0; attempt < 40; ++attempt) {
      fs::remove_all(folder_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "cannot remove " << folder_ << ": " << error.message();
  }

  static void SetFolder(const std::string& folder) {
#ifdef _WIN32
    _putenv_s("USBKEY_SIMULATOR_DIR", folder.c_str());
#else
    setenv("USBKEY_SIMULATOR_DIR", folder.c_str(), 1);
#endif
  }

  // Writes the key's file whole, so that the watcher never sees it half
  // written.
  void Plug(const std::string& letter, const std::string& content) {
    fs::path staging = folder_ / ("staging-" + letter);
    std::ofstream(staging, std::ios::binary) << content;
    fs::rename(staging, folder_ / letter);
  }

  // Makes `link` a symbolic link to the file `target`; returns why not.
  static std::string Link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    // The C++ library of MinGW has no symbolic links; Windows' own call
    // needs developer mode or the privilege to make them.
    const DWORD kUnprivileged = 0x2;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged) != 0)
      return "";
    return "error " + std::to_string(GetLastError());
#else
    std::error_code error;
    fs::create_symlink(target, link, error);
    return error ? error.message() : "";
#endif
  }

  WideText Drives() {
    WideChar list[kDriveListUnits] = {};
    listDrives_(list);
    return list;
  }

  WideText Read(char16_t letter, int32_t* result = nullptr) {
    WideChar data[kKeyDataUnits] = {};
    int32_t status = getData_(static_cast<WideChar>(letter), data);
    if (result != nullptr) *result = status;
    return data;
  }

  // Waits for the simulator to report `count` events: a poll takes 200 ms,
  // and the bound is generous for a loaded machine running Wine.
  std::vector<std::string> WaitForEvents(size_t count) {
    std::unique_lock<std::mutex> guard(eventsLock);
    eventsChanged.wait_for(guard, std::chrono::seconds(20),
                           [&] { return events.size() >= count; });
    return events;
  }

  fs::path folder_;
  InitSDKFunction initSdk_ = nullptr;
  GetDataFunction getData_ = nullptr;
  GetRemovableDrivesFunction listDrives_ = nullptr;
};

TEST_F(Simulator, ListsAndReadsTheKeysInTheFolder) {
  Plug("F", "second key");
  Plug("e", "first key");
  Plug("notes.txt", "not a key");
  EXPECT_EQ(Drives(), Wide(u"EF"));
  int32_t result = 0;
  EXPECT_EQ(Read(u'E', &result), Wide(u"first key"));
  EXPECT_EQ(result, 9);
  EXPECT_EQ(Read(u'F'), Wide(u"second key"));
  EXPECT_EQ(Read(u'G', &result), Wide(u""));
  EXPECT_EQ(result, -1);
}

TEST_F(Simulator, DecodesUtf8AndStaysInsideTheBuffer) {
  Plug("E", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xFF");
  EXPECT_EQ(Read(u'E'), Wide(u"caf\u00E9 \u4E2D \U0001F600 \uFFFD"));
  Plug("E", std::string(600, 'k'));
  EXPECT_EQ(Read(u'E'), WideText(kKeyDataUnits - 1, u'k'));
  // A surrogate pair that would straddle the end is left out whole.
  std::string grins;
  for (int i = 0; i < 300; ++i) grins += "\xF0\x9F\x98\x80";
  Plug("E", grins);
  EXPECT_EQ(Read(u'E').size(), kKeyDataUnits - 2);
  Plug("E", std::string(510, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(Read(u'E'), WideText(510, u'x'));
}

// What a key file's bytes read as, and the result that counts its units.
TEST_F(Simulator, KeyFileBytesReadAsUtf8UpToTheFirstNul) {
  struct Case {
    const char* name;
    std::string bytes;
    WideText text;
  };
  const Case cases[] = {
      // Notepad starts a file with one; it is text like any other.
      {"byte order mark", "\xEF\xBB\xBFkey", Wide(u"\uFEFFkey")},
      {"NUL ends the data", std::string("ab\0cd", 5), Wide(u"ab")},
      // Each byte of an overlong NUL is one that starts no character, not
      // a terminator that would cut the data.
      {"overlong NUL",
       "ab\xC0\x80"
       "cd",
       Wide(u"ab\uFFFD\uFFFDcd")},
      {"lone continuation byte",
       "a\x80"
       "b",
       Wide(u"a\uFFFDb")},
      // U+D800 encoded: no UTF-16 text may hold a lone surrogate.
      {"encoded surrogate", "\xED\xA0\x80", Wide(u"\uFFFD\uFFFD\uFFFD")},
      // The start of a sequence that another character cuts short is one
      // U+FFFD, as Node's own decoder reads it.
      {"cut sequence",
       "\xE4\xB8"
       "a\xF0\x9F\x98",
       Wide(u"\uFFFDa\uFFFD")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug("E", c.bytes);
    int32_t result = 0;
    EXPECT_EQ(Read(u'E', &result), c.text);
    EXPECT_EQ(result, static_cast<int32_t>(c.text.size()));
  }
}

TEST_F(Simulator, OnlyRegularFilesAreKeysAndOnlyTheirStartIsRead) {
  fs::create_directory(folder_ / "D");
#ifndef _WIN32
  // A FIFO that nobody writes to would block a plain open forever.
  ASSERT_EQ(mkfifo((folder_ / "F").c_str(), 0600), 0);
#endif
  // A key file of 64 MiB, sparse, so that it costs the disk nothing: only
  // what fits in the key data buffer is read, which takes no time, where a
  // whole read takes seconds. Its last byte is written past a hole:
  // resize_file, which grows a file through the C runtime's chsize, failed
  // once under Wine on a loaded machine ("File too large").
  {
    std::ofstream key(folder_ / "G", std::ios::binary);
    key << std::string(3 * kKeyDataUnits, 'g');
    key.seekp((std::streamoff{64} << 20) - 1);
    key.put('g');
    ASSERT_TRUE(key.flush());
  }
  ASSERT_EQ(fs::file_size(folder_ / "G"), std::uintmax_t{64} << 20);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Drives(), Wide(u"G"));
  EXPECT_EQ(Read(u'D'), Wide(u""));
  EXPECT_EQ(Read(u'F'), Wide(u""));
  EXPECT_EQ(Read(u'G'), WideText(kKeyDataUnits - 1, u'g'));
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(1));
}

#ifndef _WIN32
// A FIFO that takes the place of a key file between the folder's listing and
// the file's open must not hold GetData: nobody writes to it.
TEST_F(Simulator, AFifoSwappedInForAKeyFileNeverHoldsGetData) {
  const fs::path key = folder_ / "E";
  const fs::path asideFile = folder_ / "aside-file";
  const fs::path asideFifo = folder_ / "aside-fifo";
  Plug("E", "regular");
  ASSERT_EQ(mkfifo(asideFifo.c_str(), 0600), 0);

  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    std::error_code error;
    while (swapping) {
      fs::rename(key, asideFile, error);
      fs::rename(asideFifo, key, error);
      fs::rename(key, asideFifo, error);
      fs::rename(asideFile, key, error);
    }
  });
  std::atomic<long> unexpected{0};
  std::atomic<long> reads{0};
  std::promise<void> finished;
  std::thread reader([&] {
    for (auto end =
             std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
         std::chrono::steady_clock::now() < end; ++reads) {
      int32_t result = 0;
      WideText text = Read(u'E', &result);
      if (!(result == -1 && text.empty()) &&
          !(result == 7 && text == Wide(u"regular")))
        ++unexpected;
    }
    finished.set_value();
  });

  bool returned = finished.get_future().wait_for(std::chrono::seconds(10)) ==
                  std::future_status::ready;
  swapping = false;
  swapper.join();
  if (!returned) {
    // An open for writing releases a reader that waits in its open of the
    // FIFO, wherever the swapper left it.
    for (const fs::path& path : {key, asideFifo}) {
      int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
  }
  reader.join();
  EXPECT_TRUE(returned) << "GetData waited in the open of a FIFO";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(unexpected, 0);
}
#endif

// A key is a file that stands in the folder: a link named like a drive,
// to a file outside the folder or inside it, is none, so that the simulator
// never reads what the folder only points to (a device, /proc/kmsg).
TEST_F(Simulator, ALinkIsNoKeyWhereverItLeads) {
  const fs::path outside = folder_.string() + "-outside";
  std::ofstream(outside, std::ios::binary) << "outside";
  Plug("aside", "inside");
  Plug("G", "the key");
  std::string error = Link(outside, folder_ / "E");
  if (error.empty()) error = Link(folder_ / "aside", folder_ / "F");
  if (!error.empty()) {
    fs::remove(outside);
    GTEST_SKIP() << "no symbolic links here: " << error;
  }
  EXPECT_EQ(Drives(), Wide(u"G"));
  int32_t result = 0;
  EXPECT_EQ(Read(u'E', &result), Wide(u""));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Read(u'F', &result), Wide(u""));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Read(u'G'), Wide(u"the key"));
  fs::remove(outside);
}

TEST_F(Simulator, FilesInEitherCaseAreOneDriveAndUpperCaseWins) {
  Plug("e", "lower");
  Plug("E", "upper");
  if (fs::equivalent(folder_ / "e", folder_ / "E"))
    GTEST_SKIP() << "this file system does not tell the cases apart";
  EXPECT_EQ(Drives(), Wide(u"E"));
  EXPECT_EQ(Read(u'E'), Wide(u"upper"));
  EXPECT_EQ(Read(u'e'), Wide(u"upper"));
}

TEST_F(Simulator, AMissingFolderHoldsNoKeys) {
  SetFolder((folder_ / "missing").string());
  EXPECT_EQ(Drives(), Wide(u""));
  EXPECT_EQ(Read(u'E'), Wide(u""));
}

// A folder whose name lies outside the ANSI code page, as a temporary
// folder under such a user name does, with a file named that way beside
// the key.
TEST_F(Simulator, ReadsAFolderWhoseNameIsOutsideTheAnsiCodePage) {
  fs::path folder = folder_ / fs::u8path("keys \xE6\x97\xA5\xE6\x9C\xAC");
  fs::create_directory(folder);
  std::ofstream(folder / fs::u8path("\xE6\x97\xA5"), std::ios::binary)
      << "not a key";
  std::ofstream(folder / "E", std::ios::binary) << "unicode folder";
#ifdef _WIN32
  _wputenv_s(L"USBKEY_SIMULATOR_DIR", folder.c_str());
#else
  setenv("USBKEY_SIMULATOR_DIR", folder.c_str(), 1);
#endif
  EXPECT_EQ(Drives(), Wide(u"E"));
  EXPECT_EQ(Read(u'E'), Wide(u"unicode folder"));
}

TEST_F(Simulator, ReportsPlugChangeAndPullFromItsOwnThread) {
  Plug("E", "already there");
  initSdk_(RecordEvent);
  initSdk_(RecordEvent);
  Plug("F", "plugged");
  EXPECT_EQ(WaitForEvents(1), (std::vector<std::string>{"F:\\1"}));
  Plug("F", "changed");
  EXPECT_EQ(WaitForEvents(2), (std::vector<std::string>{"F:\\1", "F:\\1"}));
  fs::remove(folder_ / "F");
  EXPECT_EQ(WaitForEvents(3),
            (std::vector<std::string>{"F:\\1", "F:\\1", "F:\\0"}));
  // A second InitSDK started no second watcher: each change came once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(WaitForEvents(3).size(), 3u);
}

// A key that moves to another drive between two polls leaves one drive and
// arrives in the other in the same poll. The leave comes first, so that a
// handler that empties its cache on any leave ends with the new drive's data.
TEST_F(Simulator, InOnePollALeaveComesBeforeAnArrival) {
  initSdk_(RecordEvent);
  Plug("E", "moving key");
  ASSERT_EQ(WaitForEvents(1), (std::vector<std::string>{"E:\\1"}));
  fs::rename(folder_ / "E", folder_ / "F");
  EXPECT_EQ(WaitForEvents(3),
            (std::vector<std::string>{"E:\\1", "E:\\0", "F:\\1"}));
  EXPECT_EQ(Read(u'F'), Wide(u"moving key"));
}

// The handler of the test below reads the key's data on an arrival, as the
// addon's does, and records the event with what it read. `aroundRead`, when
// set, runs once around the read: before it with true, after it with false.
GetDataFunction handlerGetData = nullptr;
std::function<void(bool)> aroundRead;

int32_t USBKEY_SDK_CALL ReadOnArrival(const WideChar* driveName,
                                      uint8_t present) {
  std::string record =
      std::string(1, static_cast<char>(driveName[0])) + std::to_string(present);
  if (present == 1) {
    std::function<void(bool)> around;
    {
      std::lock_guard<std::mutex> guard(eventsLock);
      around.swap(aroundRead);
    }
    if (around) around(true);
    WideChar data[kKeyDataUnits] = {};
    int32_t result = handlerGetData(driveName[0], data);
    if (around) around(false);
    record += result < 0 ? " none" : " " + std::string(data, data + result);
  }
  std::lock_guard<std::mutex> guard(eventsLock);
  events.push_back(record);
  eventsChanged.notify_all();
  return 0;
}

// A key file that changes between a poll and the read of its event, and
// then changes back, leaves the reader with what it read: the next poll
// reports the key again, so that the last read is the file as it stands.
TEST_F(Simulator, AChangeBetweenAPollAndItsReadIsReportedAgain) {
  handlerGetData = getData_;
  Plug("E", "first");
  initSdk_(ReadOnArrival);
  auto swapAround = [this](std::function<void()> before, std::string after) {
    std::lock_guard<std::mutex> guard(eventsLock);
    aroundRead = [this, before, after](bool isBefore) {
      if (isBefore)
        before();
      else
        Plug("E", after);
    };
  };

  swapAround([this] { Plug("E", "between"); }, "second");
  Plug("E", "second");
  EXPECT_EQ(WaitForEvents(2),
            (std::vector<std::string>{"E1 between", "E1 second"}));

  // A read that finds no key keeps the reader's older text: that too is
  // reported again.
  swapAround([this] { fs::remove(folder_ / "E"); }, "third");
  Plug("E", "third");
  EXPECT_EQ(WaitForEvents(4),
            (std::vector<std::string>{"E1 between", "E1 second", "E1 none",
                                      "E1 third"}));
}

}  // namespace
