#include "usb_key_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "key_data_cache.h"
#include "lookup_log.h"
#include "test_support.h"
#include "trace.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Each suite's name starts with the fake SDK variant that the library search
// path leads to when its tests run (see CMakeLists.txt): SdkMissing,
// SdkNotALibrary, SdkNoInitSdk, SdkNoGetData, SdkNoGetRemovableDrives,
// SdkNoClearData, SdkNoEntryPoints, and on Windows SdkDecoratedMingw,
// SdkDecoratedMsvc and SdkLoadsDependency; every other suite gets the full
// fake SDK.

namespace {

std::string Cached() {
  char text[kCacheSize];
  ReadKeyData(text, sizeof text, nullptr);
  return text;
}

// Runs init and returns its trace; Lookups() then holds init's lookups.
std::string Init() {
  ForgetLookups();
  return CaptureStdout(InitUsbKeyAccess);
}

// What init looks up, in this order, in any library it loads: each entry
// point with its argument bytes, ClearData by its plain name alone.
const std::vector<std::string> kLookups = {"InitSDK 4", "GetData 8",
                                           "ClearData", "GetRemovableDrives 4"};

std::string DrivesLine(const FakeSdk& sdk) {
  return "drives:" + FormatAddress(ResolveSymbol(sdk.library, "InitSDK"));
}

std::string InitSdkLogLine() {
  return "InitSDK " +
         FakeSdkAddress(reinterpret_cast<const void*>(OnConnectionState)) +
         "\n";
}

void ExpectLoadFailure(const char* error) {
  StoreKeyData(Wide(u"kept").c_str());
  std::string trace = Init();
  std::string expected = Lines(
      {std::string("error:") + error, "could not load the dynamic library"});
  EXPECT_TRUE(std::regex_match(trace, std::regex(expected))) << trace;
  EXPECT_EQ(Lookups(), std::vector<std::string>());
  EXPECT_EQ(Cached(), "kept");
}

TEST(SdkMissing, InitTracesTheLoadErrorAndKeepsTheCache) {
  ExpectLoadFailure(kLibraryNotFoundError);
}

TEST(SdkNotALibrary, InitTracesTheLoadErrorAndKeepsTheCache) {
  ExpectLoadFailure(kNotALibraryError);
}

TEST(SdkNoInitSdk, InitWritesNothingAndCallsNothing) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"data"));
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(Lookups(), kLookups);
  EXPECT_EQ(sdk.CallLog(), "");
  EXPECT_EQ(Cached(), "");
}

TEST(SdkNoEntryPoints, InitWritesNothing) {
  EXPECT_EQ(Init(), "");
  EXPECT_EQ(Cached(), "");
}

// Without GetData or GetRemovableDrives init starts the SDK but cannot scan.
void ExpectStartWithoutScan() {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"data"));
  StoreKeyData(Wide(u"kept").c_str());
  EXPECT_EQ(Init(), Lines({DrivesLine(sdk)}));
  EXPECT_EQ(sdk.CallLog(), InitSdkLogLine());
  EXPECT_EQ(Cached(), "kept");
}

TEST(SdkNoGetRemovableDrives, InitStartsTheSdkAndSkipsTheScan) {
  ExpectStartWithoutScan();
}

TEST(SdkNoGetData, InitStartsTheSdkAndSkipsTheScan) {
  ExpectStartWithoutScan();
}

TEST(SdkNoGetData, ArrivalWritesOnlyTheEventLine) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  StoreKeyData(Wide(u"kept").c_str());
  EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(sdk.Fire(Wide(u"E:\\"), 1), 0); }),
            Lines({"ConnectionState: E:\\:1"}));
  EXPECT_EQ(Cached(), "kept");
}

// ClearData is looked up between GetData and GetRemovableDrives and never
// called (the full fake SDK logs a call to it); an SDK without it starts
// and scans as one with it does.
void ExpectLookupsAndScan(bool exportsClearData) {
  FakeSdk sdk = LoadFakeSdk();
  ASSERT_EQ(ResolveSymbol(sdk.library, "ClearData") != nullptr,
            exportsClearData);
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"scan"));
  EXPECT_EQ(Init(), Lines({DrivesLine(sdk), "data:scan"}));
  EXPECT_EQ(Lookups(), kLookups);
  EXPECT_EQ(sdk.CallLog(),
            InitSdkLogLine() + "GetRemovableDrives\nGetData 69\n");
  EXPECT_EQ(Cached(), "scan");
}

TEST(Lookups, InitLooksUpClearDataInItsPlaceAndNeverCallsIt) {
  ExpectLookupsAndScan(true);
}

TEST(SdkNoClearData, InitLooksUpTheSameNamesAndScansAsWithIt) {
  ExpectLookupsAndScan(false);
}

TEST(Scan, StoresWhatTheKeyDataBufferHoldsAfterTheLastDrive) {
  struct Case {
    const char* name;
    WideText drives;
    std::vector<std::pair<char16_t, WideText>> keys;
    std::string getDataLog;
    std::string cached;
  };
  const Case cases[] = {
      {"no drive", Wide(u""), {{u'E', Wide(u"unused")}}, "", "kept"},
      {"one drive",
       Wide(u"E"),
       {{u'E', Wide(u"alpha")}},
       "GetData 69\n",
       "alpha"},
      {"second drive writes nothing",
       Wide(u"EF"),
       {{u'E', Wide(u"alpha")}},
       "GetData 69\nGetData 70\n",
       "alpha"},
      {"second drive writes over the first",
       Wide(u"EF"),
       {{u'E', Wide(u"alpha")}, {u'F', Wide(u"be")}},
       "GetData 69\nGetData 70\n",
       "be"},
      {"no drive yields text",
       Wide(u"EF"),
       {},
       "GetData 69\nGetData 70\n",
       "kept"},
      {"a unit above 0xFF ends the list",
       Wide(u"E\u0100F"),
       {{u'E', Wide(u"alpha")}, {u'F', Wide(u"beta")}},
       "GetData 69\n",
       "alpha"},
      {"a byte-sized unit above 0x7F is a drive",
       Wide(u"\u00C4"),
       {{u'\u00C4', Wide(u"umlaut")}},
       "GetData 196\n",
       "umlaut"},
      {"U+00FF is a drive, U+0100 is not",
       Wide(u"\u00FF\u0100E"),
       {{u'\u00FF', Wide(u"last byte")}, {u'E', Wide(u"after")}},
       "GetData 255\n",
       "last byte"},
      {"a lone surrogate ends the list",
       Wide(u"E") + WideText(1, 0xD800) + Wide(u"F"),
       {{u'E', Wide(u"alpha")}, {u'F', Wide(u"beta")}},
       "GetData 69\n",
       "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSdk sdk = LoadFakeSdk();
    sdk.Reset();
    sdk.SetDrives(c.drives);
    for (const auto& key : c.keys) sdk.SetKey(key.first, key.second);
    StoreKeyData(Wide(u"kept").c_str());

    std::string trace = Init();
    std::string expected = Lines({DrivesLine(sdk)});
    if (c.cached != "kept") expected += Lines({"data:" + c.cached});
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(sdk.CallLog(),
              InitSdkLogLine() + "GetRemovableDrives\n" + c.getDataLog);
    EXPECT_EQ(Cached(), c.cached);
  }
}

TEST(Scan, CallsGetDataForEveryUnitOfALongList) {
  FakeSdk sdk = LoadFakeSdk();
  for (size_t units : {64u, 1023u, 1024u, 2000u}) {
    SCOPED_TRACE(units);
    sdk.Reset();
    WideText drives;
    std::string expected;
    for (size_t i = 0; i < units; ++i) {
      WideChar letter = static_cast<WideChar>(u'A' + i % 26);
      drives.push_back(letter);
      if (i < kDriveListUnits)
        expected += "GetData " + std::to_string(letter) + "\n";
    }
    sdk.SetDrives(drives);
    sdk.SetKey(u'Z', Wide(u"last"));
    Init();
    EXPECT_EQ(sdk.CallLog(),
              InitSdkLogLine() + "GetRemovableDrives\n" + expected);
  }
}

TEST(Scan, KeyDataThatFillsTheWholeBufferStaysInsideIt) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  for (size_t units : {511u, 512u}) {
    SCOPED_TRACE(units);
    sdk.SetKey(u'E', WideText(units, u'k'));
    Init();
    EXPECT_EQ(Cached(), std::string(99, 'k'));
  }
}

TEST(Scan, SecondInitStartsAndScansAgainAndKeepsEarlierText) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"first"));
  std::string first = Init();
  sdk.Reset();
  sdk.SetDrives(Wide(u"E"));
  std::string second = Init();

  EXPECT_EQ(first, Lines({DrivesLine(sdk), "data:first"}));
  EXPECT_EQ(second, Lines({DrivesLine(sdk)}));
  EXPECT_EQ(sdk.CallLog(),
            InitSdkLogLine() + "GetRemovableDrives\nGetData 69\n");
  EXPECT_EQ(Cached(), "first");
}

// One event fired at the handler: the fake SDK's key data and GetData
// result for the drive that the name starts with, the trace the handler
// writes, and what the cache holds after it (a cache that held "kept").
struct EventCase {
  const char* name;
  WideText driveName;
  uint8_t flag;
  WideText keyData;
  int32_t result;
  std::string trace;
  std::string cached;
};

template <size_t N>
void ExpectEvents(const EventCase (&cases)[N]) {
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSdk sdk = LoadFakeSdk();
    sdk.Reset();
    Init();
    StoreKeyData(Wide(u"kept").c_str());
    if (!c.driveName.empty()) sdk.SetKey(c.driveName[0], c.keyData, c.result);
    std::string trace =
        CaptureStdout([&] { EXPECT_EQ(sdk.Fire(c.driveName, c.flag), 0); });
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(Cached(), c.cached);
  }
}

TEST(Handler, TracesEachEventAndKeepsTheCacheInStep) {
  const std::string kept = "kept";
  const EventCase cases[] = {
      {"arrival with text", Wide(u"E:\\"), 1, Wide(u"key data"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:8", "data:key data"}),
       "key data"},
      {"arrival without text", Wide(u"E:\\"), 1, Wide(u""), 7,
       Lines({"ConnectionState: E:\\:1", "result:7", "len:0"}), kept},
      {"negative result with text", Wide(u"E:\\"), 1, Wide(u"x\u4E2D"), -5,
       Lines({"ConnectionState: E:\\:1", "result:-5", "len:2",
              "data:x\xE4\xB8\xAD"}),
       "x\xE4\xB8\xAD"},
      {"leave", Wide(u"E:\\"), 0, Wide(u"unused"), 0,
       Lines({"ConnectionState: E:\\:0"}), ""},
      {"flag 2 is a leave", Wide(u"E:\\"), 2, Wide(u"unused"), 0,
       Lines({"ConnectionState: E:\\:2"}), ""},
      {"flag 255 is a leave", Wide(u"E:\\"), 255, Wide(u"unused"), 0,
       Lines({"ConnectionState: E:\\:255"}), ""},
      {"leave from another drive", Wide(u"Q:\\"), 0, Wide(u"unused"), 0,
       Lines({"ConnectionState: Q:\\:0"}), ""},
      {"empty drive name", Wide(u""), 0, Wide(u"unused"), 0,
       Lines({"ConnectionState: :0"}), ""},
      {"long drive name shows 49 bytes", WideText(60, u'n'), 0, Wide(u""), 0,
       Lines({"ConnectionState: " + std::string(49, 'n') + ":0"}), ""},
      {"48-unit drive name shows whole", WideText(48, u'n'), 0, Wide(u""), 0,
       Lines({"ConnectionState: " + std::string(48, 'n') + ":0"}), ""},
      {"a unit above 0xFF ends the name", Wide(u"E:\u0100tail"), 0, Wide(u""),
       0, Lines({"ConnectionState: E::0"}), ""},
      {"49-unit drive name", WideText(49, u'n'), 0, Wide(u""), 0,
       Lines({"ConnectionState: " + std::string(49, 'n') + ":0"}), ""},
      {"300-unit drive name", WideText(300, u'n'), 1, Wide(u"long"), 0,
       Lines({"ConnectionState: " + std::string(49, 'n') + ":1", "result:0",
              "len:4", "data:long"}),
       "long"},
      {"lone surrogate in the name", Wide(u"E:") + WideText(1, 0xDC00), 1,
       Wide(u"ok"), 0,
       Lines({"ConnectionState: E::1", "result:0", "len:2", "data:ok"}), "ok"},
      {"bytes above 0x7F in the name go out as they are", Wide(u"\u00C4:\\"), 0,
       Wide(u""), 0, Lines({"ConnectionState: \xC4:\\:0"}), ""},
      {"U+00FF is the last unit that narrows", Wide(u"\u00FF:\\"), 0, Wide(u""),
       0, Lines({"ConnectionState: \xFF:\\:0"}), ""},
      {"key data that fills all 512 units without a terminator", Wide(u"E:\\"),
       1, WideText(kKeyDataUnits, u'k'), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:512",
              "data:" + std::string(99, 'k')}),
       std::string(99, 'k')},
      {"lone surrogates and wide units in the data", Wide(u"E:\\"), 1,
       Wide(u"\u0100") + WideText(1, 0xD800) + Wide(u"\uFFFF"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:3",
              "data:\xC4\x80\xEF\xBF\xBD\xEF\xBF\xBF"}),
       "\xC4\x80\xEF\xBF\xBD\xEF\xBF\xBF"},
  };
  ExpectEvents(cases);
}

TEST(Handler, PassesOnlyTheFirstUnitOfTheNameToGetData) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  sdk.Reset();
  sdk.SetKey(u'G', Wide(u"gee"));
  CaptureStdout([&] { sdk.Fire(Wide(u"GHI:\\"), 1); });
  EXPECT_EQ(sdk.CallLog(), "GetData 71\n");
  EXPECT_EQ(Cached(), "gee");
}

TEST(Handler, TakesANullDriveNameAsAnEmptyOne) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  StoreKeyData(Wide(u"kept").c_str());
  EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(OnConnectionState(nullptr, 1), 0); }),
            Lines({"ConnectionState: :1", "result:-1", "len:0"}));
  EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(OnConnectionState(nullptr, 0), 0); }),
            Lines({"ConnectionState: :0"}));
  EXPECT_EQ(Cached(), "");
}

TEST(Handler, LaterArrivalWinsAndAnyLeaveEmptiesTheCache) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  sdk.SetKey(u'E', Wide(u"from E"));
  sdk.SetKey(u'F', Wide(u"from F"));
  CaptureStdout([&] {
    sdk.Fire(Wide(u"E:\\"), 1);
    sdk.Fire(Wide(u"F:\\"), 1);
  });
  EXPECT_EQ(Cached(), "from F");
  CaptureStdout([&] { sdk.Fire(Wide(u"E:\\"), 0); });
  EXPECT_EQ(Cached(), "");
}

// Bytes of the SDK's text that could end a trace line or steer a terminal
// are escaped; the cache keeps the exact text.
TEST(Handler, EscapesControlBytesOfSdkTextInTheTrace) {
  const std::string escapedEsc = "\\x1B";
  std::string manyEscapes;
  for (int i = 0; i < 99; ++i) manyEscapes += "\\x01";
  std::string escapedName;
  for (int i = 0; i < 49; ++i) escapedName += escapedEsc;
  // 49 C1 controls of two bytes each fill the cache's 99 bytes.
  std::string manyC1Controls;
  std::string manyC1Escapes;
  for (int i = 0; i < 49; ++i) {
    manyC1Controls += "\xC2\x9B";
    manyC1Escapes += "\\xC2\\x9B";
  }
  const EventCase cases[] = {
      {"CR, LF, ESC and DEL in key data", Wide(u"E:\\"), 1,
       Wide(u"a\rb\nc\x1B[31md\x7F"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:12",
              "data:a\\x0Db\\x0Ac\\x1B[31md\\x7F"}),
       "a\rb\nc\x1B[31md\x7F"},
      {"a forged event line stays inside the data line", Wide(u"E:\\"), 1,
       Wide(u"x\nConnectionState: Q:\\:1"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:24",
              "data:x\\x0AConnectionState: Q:\\:1"}),
       "x\nConnectionState: Q:\\:1"},
      {"TAB, backslash, space, tilde and other characters above 0x7F stay",
       Wide(u"E:\\"), 1, Wide(u"\t\\x20 ~\u00A0\u00C0\u00FF\u0400"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:11",
              "data:\t\\x20 ~\xC2\xA0\xC3\x80\xC3\xBF\xD0\x80"}),
       "\t\\x20 ~\xC2\xA0\xC3\x80\xC3\xBF\xD0\x80"},
      {"C1 controls in key data, each of their two bytes", Wide(u"E:\\"), 1,
       Wide(u"\u0080|\u009B|\u009F"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:5",
              "data:\\xC2\\x80|\\xC2\\x9B|\\xC2\\x9F"}),
       "\xC2\x80|\xC2\x9B|\xC2\x9F"},
      {"the first and the last C0 control", Wide(u"E:\\"), 1,
       Wide(u"\x01|\x1F"), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:3",
              "data:\\x01|\\x1F"}),
       "\x01|\x1F"},
      {"99 escaped bytes of key data are not cut", Wide(u"E:\\"), 1,
       WideText(120, u'\x01'), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:120",
              "data:" + manyEscapes}),
       std::string(99, '\x01')},
      {"49 C1 controls of key data are not cut", Wide(u"E:\\"), 1,
       WideText(60, u'\u009B'), 0,
       Lines({"ConnectionState: E:\\:1", "result:0", "len:60",
              "data:" + manyC1Escapes}),
       manyC1Controls},
      {"CR, LF, ESC and DEL in a drive name", Wide(u"E:\r\n\x1B\x7F"), 0,
       Wide(u""), 0, Lines({"ConnectionState: E:\\x0D\\x0A\\x1B\\x7F:0"}), ""},
      {"49 escaped bytes of drive name are not cut", WideText(60, u'\x1B'), 255,
       Wide(u""), 0, Lines({"ConnectionState: " + escapedName + ":255"}), ""},
      {"C1 controls in a drive name, its other bytes above 0x7F as they are",
       Wide(u"\u0080\u009B\u009F\u00A0\u00C3\u0080:"), 0, Wide(u""), 0,
       Lines({"ConnectionState: \\x80\\x9B\\x9F\xA0\xC3\\x80::0"}), ""},
  };
  ExpectEvents(cases);
}

// A control character right at the line's limit: its escapes are written
// when they fit in the 511 bytes, and left out whole when they do not.
TEST(Trace, EscapesAtTheLinesLimitFitOrAreLeftOutWhole) {
  struct Case {
    size_t before;
    TracePiece control;
    std::string escaped;
  };
  const Case cases[] = {
      {507, "\x01", "\\x01"},
      {508, "\x01", ""},
      {510, "\x7F", ""},
      {503, "\xC2\x9B", "\\xC2\\x9B"},
      {504, "\xC2\x9B", ""},
      {507, UnitBytes("\x9B"), "\\x9B"},
      {508, UnitBytes("\x9B"), ""},
      // A lead byte at the end of its piece starts no control character.
      {510, "\xC2", "\xC2"},
  };
  for (const Case& c : cases) {
    std::string filler(c.before, 'a');
    EXPECT_EQ(CaptureStdout([&] {
                Trace({filler.c_str(), c.control});
              }),
              Lines({filler + c.escaped}))
        << c.before << " bytes, then " << c.control.text;
  }
}

TEST(Scan, EscapesControlBytesOfTheKeyDataInTheTrace) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"scan\r\n\x1B\x7F"));
  EXPECT_EQ(Init(), Lines({DrivesLine(sdk), "data:scan\\x0D\\x0A\\x1B\\x7F"}));
  EXPECT_EQ(Cached(), "scan\r\n\x1B\x7F");
}

// Events fired on the calling thread from inside init's own SDK calls must
// not wait for anything that thread holds.
TEST(Events, InsideInitSdkAndInsideTheScanComplete) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"scan"));
  sdk.SetKey(u'F', Wide(u"event"));
  sdk.FireOnInit(Wide(u"F:\\").c_str(), 0);
  sdk.FireOnGetData(Wide(u"F:\\").c_str(), 1);
  EXPECT_EQ(Init(), Lines({DrivesLine(sdk), "ConnectionState: F:\\:0",
                           "ConnectionState: F:\\:1", "result:0", "len:5",
                           "data:event", "data:scan"}));
  EXPECT_EQ(Cached(), "scan");
}

TEST(Events, ArrivalFromTheSdksOwnThread) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  sdk.SetKey(u'E', Wide(u"from the SDK thread"));
  std::string trace = CaptureStdout([&] {
    sdk.StartThreads(1, 1, 0);
    EXPECT_EQ(sdk.JoinThreads(), 1);
  });
  EXPECT_EQ(trace, Lines({"ConnectionState: E:\\:1", "result:0", "len:19",
                          "data:from the SDK thread"}));
  EXPECT_EQ(Cached(), "from the SDK thread");
}

TEST(Events, ManySdkThreadsWhileReadingAndInitingGiveWholeTexts) {
  FakeSdk sdk = LoadFakeSdk();
  sdk.SetDrives(Wide(u"EF"));
  Init();
  const std::string first(99, 'e');
  const std::string second = "\xE4\xB8\xAD second key";
  sdk.SetKey(u'E', WideText(99, u'e'));
  sdk.SetKey(u'F', Wide(u"\u4E2D second key"));
  constexpr long kRounds = 2000;
  long torn = 0;
  long events = 0;
  std::string trace = CaptureStdout([&] {
    sdk.StartThreads(3, kRounds, 1);
    for (int i = 0; i < 20000; ++i) {
      std::string text = Cached();
      if (!text.empty() && text != first && text != second) ++torn;
      if (i % 1000 == 0) InitUsbKeyAccess();
    }
    events = sdk.JoinThreads();
  });
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(events, 3 * kRounds * 2 * 2);

  // However the threads interleave, each line is one that init or the
  // handler writes, whole.
  const std::set<std::string> wholeLines = {DrivesLine(sdk),
                                            "ConnectionState: E:\\:1",
                                            "ConnectionState: E:\\:0",
                                            "ConnectionState: F:\\:1",
                                            "ConnectionState: F:\\:0",
                                            "result:0",
                                            "len:99",
                                            "len:12",
                                            "data:" + first,
                                            "data:" + second};
  long lines = 0;
  long broken = 0;
  std::string firstBroken;
  for (size_t at = 0; at < trace.size(); ++lines) {
    size_t end = trace.find(kLineEnd, at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    if (wholeLines.count(line) == 0 && broken++ == 0) firstBroken = line;
    at = end + strlen(kLineEnd);
  }
  EXPECT_GE(lines, events);
  EXPECT_EQ(broken, 0) << "the first: \"" << firstBroken << "\"";
}

TEST(Events, TheTraceComesAfterWhatTheProcessWroteBefore) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  sdk.SetKey(u'E', Wide(u"after"));
  // In a file, the C runtime's stdout keeps what is written to it until its
  // buffer fills; a trace line must not overtake it.
  std::string trace = CaptureStdout([&] {
    printf("before\n");
    sdk.Fire(Wide(u"E:\\"), 1);
  });
  EXPECT_EQ(trace, Lines({"before", "ConnectionState: E:\\:1", "result:0",
                          "len:5", "data:after"}));
}

// Each arrival's "data:" line shows the text that its own store left in the
// cache, even while leaves and other arrivals on other SDK threads change
// the cache right after it: one "data:" line per arrival, each with its own
// drive's text, never an empty or another drive's one.
TEST(Events, EachDataLineShowsWhatItsOwnEventStored) {
  FakeSdk sdk = LoadFakeSdk();
  Init();
  const std::string first = "from E";
  const std::string second = "\xE4\xB8\xAD from F";
  sdk.SetKey(u'E', Wide(u"from E"));
  sdk.SetKey(u'F', Wide(u"\u4E2D from F"));
  constexpr int kThreads = 6;
  constexpr long kRounds = 3000;
  std::string trace = CaptureStdout([&] {
    sdk.StartThreads(kThreads, kRounds, 1);
    sdk.JoinThreads();
  });
  std::map<std::string, long> dataLines;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 5, "data:") == 0) ++dataLines[line.substr(5)];
  }
  std::map<std::string, long> expected = {{first, kThreads * kRounds},
                                          {second, kThreads * kRounds}};
  EXPECT_EQ(dataLines, expected);
}

// An SDK built without a module-definition file exports its stdcall entry
// points under decorated names; the addon finds them by those names.
void ExpectDecoratedEntryPointsWork(const char* initSdkExport) {
#ifndef _WIN32
  GTEST_SKIP()
      << "decorated stdcall names exist in 32-bit Windows libraries only";
#endif
  FakeSdk sdk = LoadFakeSdk();
  ASSERT_EQ(ResolveSymbol(sdk.library, "InitSDK"), nullptr);
  void* initSdk = ResolveSymbol(sdk.library, initSdkExport);
  ASSERT_NE(initSdk, nullptr);
  sdk.SetDrives(Wide(u"E"));
  sdk.SetKey(u'E', Wide(u"scan"));
  EXPECT_EQ(Init(), Lines({"drives:" + FormatAddress(initSdk), "data:scan"}));
  EXPECT_EQ(sdk.CallLog(),
            InitSdkLogLine() + "GetRemovableDrives\nGetData 69\n");
  sdk.SetKey(u'F', Wide(u"event"));
  EXPECT_EQ(
      CaptureStdout([&] { EXPECT_EQ(sdk.Fire(Wide(u"F:\\"), 1), 0); }),
      Lines({"ConnectionState: F:\\:1", "result:0", "len:5", "data:event"}));
  EXPECT_EQ(Cached(), "event");
}

TEST(SdkDecoratedMingw, InitAndEventsFindTheEntryPoints) {
  ExpectDecoratedEntryPointsWork("InitSDK@4");
}

TEST(SdkDecoratedMsvc, InitAndEventsFindTheEntryPoints) {
  ExpectDecoratedEntryPointsWork("_InitSDK@4");
}

// The SDK loads its dependency by name in InitSDK. A DLL directory that the
// program chose before init is its own choice of where that comes from, and
// init leaves it as it was; the dependency is nowhere else on the search path.
TEST(SdkLoadsDependency, KeepsTheDllDirectoryThatTheProgramSet) {
#ifndef _WIN32
  GTEST_SKIP() << "the DLL directory is the Windows loader's";
#else
  std::wstring chosen = USBKEY_FAKE_SDK_DIR L"/dependency";
  for (wchar_t& unit : chosen)
    if (unit == L'/') unit = L'\\';
  ASSERT_TRUE(SetDllDirectoryW(chosen.c_str()));
  std::string trace = Init();
  void* initSdk = reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"USBKeySDK.dll"), "InitSDK"));
  EXPECT_EQ(trace,
            Lines({"drives:" + FormatAddress(initSdk), "data:dependency"}));
  wchar_t kept[MAX_PATH] = {};
  GetDllDirectoryW(MAX_PATH, kept);
  EXPECT_EQ(std::wstring(kept), chosen);
#endif
}

}  // namespace
