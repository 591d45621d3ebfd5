// Splits standard input into command lines without ever holding more than
// one line of the accepted size: a longer line is counted, not stored.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zentor {

struct InputLine {
  std::string text;          // without "\n" / "\r\n"; empty when overlong
  std::size_t length = 0;    // bytes of the line without its ending
  bool overlong = false;     // longer than the limit: the text was dropped
};

class LineReader {
 public:
  using Sink = std::function<void(InputLine&&)>;
  LineReader(std::size_t limit, Sink sink) : limit_(limit), sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // End of input: hands on a last line that had no newline.
  void finish();

 private:
  void end_line(bool newline);

  const std::size_t limit_;
  Sink sink_;
  std::string buf_;
  std::size_t count_ = 0;  // bytes of the current line so far
  bool overlong_ = false;
  bool last_cr_ = false;   // the latest byte of the line was '\r'
};

// Reads `fd` until end of input or a read error, handing each line on
// (a last line without its newline too). False when a read failed.
bool read_lines(int fd, LineReader& reader);

}  // namespace zentor
