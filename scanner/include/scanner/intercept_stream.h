// The console mirror: installed on a narrow output stream (the standard output), it passes every
// character on to the stream's previous buffer unchanged and logs each completed line at level 4.
// Text without a line feed (the progress lines, which return the carriage instead) collects until
// the next line end, or is dropped once 2049 characters have gathered. Destroying the mirror gives
// the stream its previous buffer back. Thread-safe: the scanner writes from its main thread, the
// console's control thread and the engine's callback threads (the progress line), so each write
// is taken whole under a lock.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

class InterceptStream : public std::streambuf {
 public:
  // Text that gathers without a line end up to this length is dropped unlogged.
  static constexpr size_t kLineLimit = 2049;

  explicit InterceptStream(std::ostream& stream);
  ~InterceptStream() override;
  InterceptStream(const InterceptStream&) = delete;
  InterceptStream& operator=(const InterceptStream&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void Take(const char* text, size_t count);

  std::ostream& stream_;
  std::streambuf* previous_;
  std::mutex mutex_;  // guards out_ and line_
  std::ostream out_;  // over previous_
  std::string line_;
};
