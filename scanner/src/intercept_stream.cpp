/*
 * Puts itself in place of a stream's buffer, passes the text on to the previous buffer and logs
 * each completed line. Single characters and blocks both go through Take, under one mutex.
 */
#include "scanner/intercept_stream.h"

#include "norv/logging/log.h"

InterceptStream::InterceptStream(std::ostream& stream)
    : stream_(stream), previous_(stream.rdbuf()), out_(previous_) {
  // out_ writes to the previous buffer directly; through stream_ the text would come back here.
  stream_.rdbuf(this);
}

InterceptStream::~InterceptStream() {
  std::lock_guard lock(mutex_);
  out_.flush();
  stream_.rdbuf(previous_);
}

InterceptStream::int_type InterceptStream::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char character = traits_type::to_char_type(c);
  Take(&character, 1);
  return c;
}

std::streamsize InterceptStream::xsputn(const char* text, std::streamsize count) {
  if (count > 0) Take(text, static_cast<size_t>(count));
  return count;
}

int InterceptStream::sync() {
  std::lock_guard lock(mutex_);
  out_.flush();
  return out_.good() ? 0 : -1;
}

void InterceptStream::Take(const char* text, size_t count) {
  std::lock_guard lock(mutex_);
  out_.write(text, static_cast<std::streamsize>(count));
  line_.append(text, count);
  // Every completed line is logged, also when one write holds several.
  size_t start = 0;
  for (size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n', start)) {
    if (end > start)
      NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s", line_.substr(start, end - start).c_str());
    start = end + 1;
  }
  line_.erase(0, start);
  // Text without a newline, such as progress lines, would otherwise pile up. It has already been
  // written out and is only left out of the log.
  if (line_.size() >= kLineLimit) line_.clear();
}
