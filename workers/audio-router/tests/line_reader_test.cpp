#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "utf8.h"
#include "zentor_audio_router/line_reader.h"

namespace zentor_audio_router {
namespace {

struct Collected {
  std::vector<InputLine> lines;
  LineReader reader;
  explicit Collected(std::size_t limit) : reader(limit, [this](InputLine&& l) { lines.push_back(std::move(l)); }) {}
};

TEST(LineReader, EndingsAndPieces) {
  Collected c(100);
  c.reader.feed("ab");
  c.reader.feed("c\r\nde\n\nf\rg\n");
  c.reader.feed("last\r");
  c.reader.finish();
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(c.lines[0].text, "abc");
  EXPECT_EQ(c.lines[0].length, 3u);
  EXPECT_EQ(c.lines[1].text, "de");
  EXPECT_EQ(c.lines[2].text, "");
  EXPECT_EQ(c.lines[3].text, "f\rg");  // a "\r" inside a line stays
  EXPECT_EQ(c.lines[4].text, "last\r");  // no newline: nothing is an ending
}

TEST(LineReader, LongLinesAreCountedNotKept) {
  Collected c(10);
  c.reader.feed(std::string(10, 'a') + "\n");           // at the limit
  c.reader.feed(std::string(10, 'a') + "\r\n");         // at the limit plus its ending
  c.reader.feed(std::string(11, 'a') + "\n");           // one over: kept, refused by the parser
  for (int i = 0; i < 1000; ++i) c.reader.feed(std::string(1000, 'b'));  // never ends
  EXPECT_LE(c.lines.size(), 3u);
  c.reader.feed("\r\nok\n");
  ASSERT_EQ(c.lines.size(), 5u);
  EXPECT_EQ(c.lines[0].length, 10u);
  EXPECT_FALSE(c.lines[0].overlong);
  EXPECT_EQ(c.lines[1].text, std::string(10, 'a'));
  EXPECT_EQ(c.lines[2].length, 11u);
  EXPECT_TRUE(c.lines[3].overlong);
  EXPECT_EQ(c.lines[3].length, 1'000'000u);
  EXPECT_TRUE(c.lines[3].text.empty());
  EXPECT_EQ(c.lines[4].text, "ok");
}

TEST(LineReader, ReadsADescriptorToItsEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([fd = p[1]] {
    std::string data = "one\ntwo\nthree";
    (void)!::write(fd, data.data(), data.size());
    ::close(fd);
  });
  Collected c(100);
  read_lines(p[0], c.reader);
  writer.join();
  ::close(p[0]);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2].text, "three");
}

TEST(Utf8, Validation) {
  struct Row {
    std::string s;
    std::optional<std::size_t> bad;
  } rows[] = {
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa7", std::nullopt},
      {"ab\xff", 2},
      {"\xc0\xaf", 0},          // overlong
      {"a\xed\xa0\x80", 1},     // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xe2\x82", 0},          // cut short
      {"x\x80", 1},             // stray continuation
  };
  for (const auto& r : rows) EXPECT_EQ(utf8::first_invalid(r.s), r.bad) << r.s;
}

TEST(Utf8, BlankAndControls) {
  EXPECT_TRUE(utf8::is_blank(""));
  EXPECT_TRUE(utf8::is_blank(" \t \x0b\x0c"));
  EXPECT_TRUE(utf8::is_blank("\xc2\xa0\xe3\x80\x80"));  // no-break space, ideographic space
  EXPECT_FALSE(utf8::is_blank(" {} "));
  EXPECT_TRUE(utf8::has_control("a\x01"));
  EXPECT_TRUE(utf8::has_control("a\x7f"));
  EXPECT_TRUE(utf8::has_control("a\xc2\x85"));
  EXPECT_FALSE(utf8::has_control("a\xc2\xa0"));
  EXPECT_EQ(utf8::scalar_count("\xd0\x96\xd0\x96x"), 3u);
}

}  // namespace
}  // namespace zentor_audio_router
