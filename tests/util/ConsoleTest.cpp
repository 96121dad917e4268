/*
 * Tests two console helpers. sanitizeUtf8 keeps valid multibyte text and embedded NULs and
 * replaces invalid bytes with U+FFFD. flushPrintTo is checked for whole-line output under
 * concurrency: several threads write to a temporary file, which is then read back and split on
 * newlines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/Console.h"

namespace qbm::util {
namespace {

TEST(SanitizeUtf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // This is the three-byte UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // Each rejected byte gets its own replacement. The overlong pair yields two, the surrogate three
  // and the out-of-range sequence four, while a lone truncated lead byte yields one. The NUL case
  // passes length 6 so the string is not cut at the NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // truncated
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeUtf8(c.in), c.out);
  }
}

TEST(FlushPrint, ConcurrentCallersWriteWholeLines) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([file, t] {
      // Long lines make a torn write likely if the lock were missing.
      const std::string line =
          std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t));
      // Each call must emit the line followed by exactly one '\n'. The reader below splits on '\n'
      // and expects bare lines.
      for (int i = 0; i < kLines; ++i) flushPrintTo(file, line);
    });
  }
  for (auto& th : threads) th.join();

  std::rewind(file);
  std::string content;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) content.append(buffer, n);
  std::fclose(file);

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.insert(std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t)));
  }
  std::size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    // A final line without a newline would mean an interrupted write.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(expected.count(content.substr(start, end - start))) << "torn line at " << start;
    start = end + 1;
    ++lines;
  }
  // 8 threads times 100 lines gives 800 whole lines, so none were lost or merged.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace qbm::util
