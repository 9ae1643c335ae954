#include "key_data_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

// Counts the allocations that this program makes while `countAllocations`
// is set: a store runs on the SDK's thread, where a failed allocation would
// end the host, so it must make none.
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};

void* operator new(size_t size) {
  if (countAllocations) ++allocations;
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

std::string Cached() {
  char text[kCacheSize];
  size_t length = ReadKeyData(text, sizeof text, nullptr);
  EXPECT_EQ(length, strlen(text));
  return text;
}

WideText Repeat(const char16_t* piece, size_t times) {
  WideText text;
  for (size_t i = 0; i < times; ++i) text += Wide(piece);
  return text;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kFe = "\xC3\xA9";               // U+00E9, 2 bytes.
const std::string kZhong = "\xE4\xB8\xAD";        // U+4E2D, 3 bytes.
const std::string kGrin = "\xF0\x9F\x98\x80";     // U+1F600, 4 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD.

TEST(KeyDataCache, StoresTheUtf8FormWithinNinetyNineBytes) {
  struct Case {
    const char* name;
    WideText text;
    std::string cached;
  };
  const WideText lone_high(1, static_cast<WideChar>(0xD83D));
  const WideText lone_low(1, static_cast<WideChar>(0xDE00));
  const Case cases[] = {
      {"ascii", Wide(u"key-1234"), "key-1234"},
      {"U+007F and U+0080", Wide(u"\u007F\u0080"), "\x7F\xC2\x80"},
      // The lowest unit that is not ASCII, with no other bits beside it.
      {"U+0080 alone", Wide(u"\u0080"), "\xC2\x80"},
      {"U+07FF and U+0800", Wide(u"\u07FF\u0800"), "\xDF\xBF\xE0\xA0\x80"},
      {"U+FFFF and U+10000", Wide(u"\uFFFF\U00010000"),
       "\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {"U+10FFFF", Wide(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF"},
      {"two-byte", Wide(u"caf\u00E9"), "caf" + kFe},
      {"three-byte CJK", Wide(u"\u4E2D\u6587"), kZhong + "\xE6\x96\x87"},
      {"surrogate pair", Wide(u"\U0001F600!"), kGrin + "!"},
      {"lone high surrogate", Wide(u"a") + lone_high + Wide(u"b"),
       "a" + kReplacement + "b"},
      {"lone high surrogate at the end", Wide(u"a") + lone_high,
       "a" + kReplacement},
      {"lone low surrogate", lone_low + Wide(u"a"), kReplacement + "a"},
      {"pair in the wrong order", lone_low + lone_high,
       kReplacement + kReplacement},
      {"exactly 99 bytes", Repeat(u"x", 99), std::string(99, 'x')},
      {"99 bytes of CJK", Repeat(u"\u4E2D", 33), Repeat(kZhong, 33)},
      {"100 bytes of ASCII", Repeat(u"x", 100), std::string(99, 'x')},
      {"cut inside a two-byte character", Repeat(u"x", 98) + Wide(u"\u00E9"),
       std::string(98, 'x')},
      {"cut inside a three-byte character, 1 in",
       Repeat(u"x", 98) + Wide(u"\u4E2D"), std::string(98, 'x')},
      {"cut inside a three-byte character, 2 in",
       Repeat(u"x", 97) + Wide(u"\u4E2D"), std::string(97, 'x')},
      {"cut inside a four-byte character, 1 in",
       Repeat(u"x", 98) + Wide(u"\U0001F600"), std::string(98, 'x')},
      {"cut inside a four-byte character, 3 in",
       Repeat(u"x", 96) + Wide(u"\U0001F600"), std::string(96, 'x')},
      {"four-byte character ending at byte 99",
       Repeat(u"x", 95) + Wide(u"\U0001F600") + Wide(u"y"),
       std::string(95, 'x') + kGrin},
      {"cut inside a replacement character", Repeat(u"x", 97) + lone_low,
       std::string(97, 'x')},
      {"511 units of CJK", Repeat(u"\u4E2D", 511), Repeat(kZhong, 33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreKeyData(c.text.c_str());
    EXPECT_EQ(Cached(), c.cached);
  }
}

TEST(KeyDataCache, AStoreAllocatesNothing) {
  const WideText text = Repeat(u"\u4E2D", 511);
  countAllocations = true;
  StoreKeyData(text.c_str());
  countAllocations = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(Cached(), Repeat(kZhong, 33));
}

TEST(KeyDataCache, StartsEmptyAndClearsToEmpty) {
  EXPECT_EQ(Cached(), "");
  StoreKeyData(Wide(u"some key data").c_str());
  ClearKeyData();
  EXPECT_EQ(Cached(), "");
  ClearKeyData();
  EXPECT_EQ(Cached(), "");
}

TEST(KeyDataCache, ShorterTextReplacesLongerTextWhole) {
  StoreKeyData(Repeat(u"long", 20).c_str());
  StoreKeyData(Wide(u"ab").c_str());
  EXPECT_EQ(Cached(), "ab");
}

TEST(Utf8Conversion, WritesTheUnitsGivenAndRefusesTooSmallBuffers) {
  const WideText text = Wide(u"a\u4E2D\U0001F600");
  char bytes[9];
  EXPECT_EQ(ConvertToUtf8(text.c_str(), text.size(), bytes, sizeof bytes), 8u);
  EXPECT_EQ(std::string(bytes, 8), "a" + kZhong + kGrin);
  EXPECT_EQ(ConvertToUtf8(text.c_str(), text.size(), bytes, 7), 0u);
  // A pair cut by the unit count is a lone surrogate.
  EXPECT_EQ(ConvertToUtf8(text.c_str(), 3, bytes, sizeof bytes), 7u);
  EXPECT_EQ(std::string(bytes, 7), "a" + kZhong + kReplacement);
}

TEST(KeyDataCache, EveryStoreAndClearAdvancesTheGeneration) {
  char text[kCacheSize];
  uint64_t read = 1;
  ReadKeyData(text, sizeof text, &read);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(KeyDataGeneration(), 0u);
  StoreKeyData(Wide(u"same").c_str());
  StoreKeyData(Wide(u"same").c_str());
  ClearKeyData();
  EXPECT_EQ(KeyDataGeneration(), 3u);
  ReadKeyData(text, sizeof text, &read);
  EXPECT_EQ(read, 3u);
  // Reads and an empty store change nothing.
  StoreKeyData(Wide(u"").c_str());
  EXPECT_EQ(KeyDataGeneration(), 3u);
}

TEST(KeyDataCache, AReadIntoASmallBufferIsCutAndTerminated) {
  StoreKeyData(Wide(u"key data").c_str());
  char text[5] = {'?', '?', '?', '?', '?'};
  EXPECT_EQ(ReadKeyData(text, sizeof text, nullptr), 4u);
  EXPECT_STREQ(text, "key ");
  EXPECT_EQ(ReadKeyData(text, 0, nullptr), 0u);
}

// On the heap, so that AddressSanitizer sees a terminator written past the
// end of a buffer exactly as long as the text.
TEST(KeyDataCache, AReadIntoABufferAsLongAsTheTextKeepsTheTerminatorInside) {
  StoreKeyData(Wide(u"key data").c_str());
  std::unique_ptr<char[]> text(new char[8]);
  EXPECT_EQ(ReadKeyData(text.get(), 8, nullptr), 7u);
  EXPECT_STREQ(text.get(), "key dat");
}

TEST(KeyDataCache, AReadIfChangedCopiesOnlyAfterAStoreOrClear) {
  char text[kCacheSize] = "untouched";
  size_t length = 42;
  uint64_t generation = kNoKeyDataGeneration;
  EXPECT_TRUE(ReadKeyDataIfChanged(text, sizeof text, &length, &generation));
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(generation, 0u);

  StoreKeyData(Wide(u"first").c_str());
  EXPECT_TRUE(ReadKeyDataIfChanged(text, sizeof text, &length, &generation));
  EXPECT_EQ(std::string(text), "first");
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(generation, 1u);

  strcpy(text, "kept");
  EXPECT_FALSE(ReadKeyDataIfChanged(text, sizeof text, &length, &generation));
  EXPECT_EQ(std::string(text), "kept");
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(generation, 1u);

  ClearKeyData();
  EXPECT_TRUE(ReadKeyDataIfChanged(text, sizeof text, &length, &generation));
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(generation, 2u);
}

// A reader keeps a text with the generation it came with, and later asks
// only whether that generation is still the cache's. One generation must
// therefore always come with one text, however the reads and the stores
// interleave.
TEST(KeyDataCache, OneGenerationAlwaysComesWithOneText) {
  constexpr int kStores = 100000;
  constexpr int kReaders = 3;
  std::atomic<bool> storing{true};
  std::vector<std::vector<std::pair<uint64_t, std::string>>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      char text[kCacheSize];
      size_t length = 0;
      uint64_t generation = kNoKeyDataGeneration;
      while (storing) {
        if (ReadKeyDataIfChanged(text, sizeof text, &length, &generation))
          seen[r].emplace_back(generation, std::string(text, length));
      }
    });
  }
  for (int i = 0; i < kStores; ++i) {
    const std::string text = "text " + std::to_string(i);
    StoreKeyData(WideText(text.begin(), text.end()).c_str());
  }
  storing = false;
  for (std::thread& reader : readers) reader.join();

  // Every text is stored once, so a text also comes with one generation.
  std::map<uint64_t, std::string> textOf;
  std::map<std::string, uint64_t> generationOf;
  long pairs = 0;
  std::vector<std::string> mismatches;
  for (const auto& reader : seen) {
    for (const auto& pair : reader) {
      ++pairs;
      auto text = textOf.emplace(pair.first, pair.second).first;
      auto generation = generationOf.emplace(pair.second, pair.first).first;
      if (text->second != pair.second || generation->second != pair.first)
        mismatches.push_back(std::to_string(pair.first) + " \"" + pair.second +
                             "\"");
    }
  }
  EXPECT_GT(pairs, kReaders);
  EXPECT_TRUE(mismatches.empty())
      << mismatches.size() << " pairs against earlier ones, the first "
      << mismatches.front();
}

// Readers must see one stored text whole or the empty cache, never a mix.
TEST(KeyDataCache, ConcurrentReadsSeeWholeTexts) {
  const WideText first = Repeat(u"a", 99);
  const WideText second = Repeat(u"\u4E2D", 33);
  const std::string first_cached(99, 'a');
  const std::string second_cached = Repeat(kZhong, 33);
  constexpr int kIterations = 20000;

  std::atomic<bool> running{true};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) StoreKeyData(first.c_str());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) StoreKeyData(second.c_str());
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kIterations; ++i) ClearKeyData();
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (running) {
        std::string text = Cached();
        if (text != first_cached && text != second_cached && !text.empty())
          ++torn;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
