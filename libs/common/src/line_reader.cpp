/*
 * Input arrives in chunks cut anywhere: feed splits them at newlines and carries an unfinished
 * line over to the next call, end_line passes each line to the sink and resets that state, and
 * read_lines drives both from a descriptor.
 */
#include "zentor/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace zentor {

void LineReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    auto part = bytes.substr(0, nl);
    if (!part.empty()) {
      count_ += part.size();
      last_cr_ = part.back() == '\r';
      // One byte of slack for a "\r" that the line ending will remove.
      if (!overlong_ && count_ > limit_ + 1) {
        overlong_ = true;
        buf_.clear();
        buf_.shrink_to_fit();
      }
      if (!overlong_) buf_.append(part);
    }
    if (nl == std::string_view::npos) return;
    end_line(true);
    bytes.remove_prefix(nl + 1);
  }
}

void LineReader::finish() {
  // Input that is empty or ends in a newline leaves the count at 0, so no extra empty line is
  // handed on.
  if (count_ > 0) end_line(false);
}

void LineReader::end_line(bool newline) {
  // "\r" is part of the ending only directly before "\n".
  const bool cr = newline && last_cr_;
  InputLine line;
  line.overlong = overlong_;
  // Taken from the count because an overlong line has no text left; "abc\r\n" counts 4 and gives
  // 3.
  line.length = count_ - (cr ? 1 : 0);
  if (!overlong_) {
    if (cr) buf_.pop_back();
    line.text = std::move(buf_);
  }
  // A moved-from string has unspecified content, so it is cleared before the next line.
  buf_.clear();
  count_ = 0;
  overlong_ = false;
  last_cr_ = false;
  sink_(std::move(line));
}

bool read_lines(int fd, LineReader& reader) {
  char chunk[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  reader.finish();
  return ok;
}

}  // namespace zentor
