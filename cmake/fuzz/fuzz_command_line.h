// What the fuzz targets of the tools' command lines share: the input's bytes as a program's
// arguments, split at NUL bytes (the first argument the given program name), and the check that
// ends the run when an expectation fails. Not thread-safe; one per input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolm_fuzz {

class CommandLine {
 public:
  CommandLine(const char* program, const uint8_t* data, size_t size) : line_{program, ""} {
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == 0)
        line_.emplace_back();
      else
        line_.back().push_back(static_cast<char>(data[i]));
    }
    for (std::string& arg : line_) argv_.push_back(arg.data());
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int argc() const { return static_cast<int>(argv_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> line_;
  std::vector<char*> argv_;
};

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace tolm_fuzz
