// NorvFileReader: reads a whole file up to a size limit and normalises its text encoding. A file
// that starts with the UTF-16LE byte-order mark is held as wide text and handed out as UTF-8; a
// UTF-8 byte-order mark is dropped; anything else is handed out byte for byte. Not thread-safe:
// one object belongs to one caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "win32/base.h"

class NorvFileReader {
 public:
  NorvFileReader();
  ~NorvFileReader();
  NorvFileReader(NorvFileReader&&) noexcept;
  NorvFileReader& operator=(NorvFileReader&&) noexcept;
  NorvFileReader(const NorvFileReader&) = delete;
  NorvFileReader& operator=(const NorvFileReader&) = delete;

  // Reads the file at the Windows path. A file of exactly maximumSize bytes is read; a larger
  // one, one of 4 GiB or more, or one whose size cannot be read fails with ERROR_NOT_ENOUGH_MEMORY
  // (8). Other failures keep the system's error (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION,
  // ...). Earlier content is discarded either way.
  bool ReadFile(const std::u16string& path, size_t maximumSize);

  // The content (UTF-8 when the file was UTF-16LE) and its size. The pointer stays valid until the
  // next read or the reader's destruction.
  const char* GetData(size_t& size);
  // A copy of the same content.
  void GetText(std::string& text);

  // The error of the last ReadFile; 0 after a success.
  DWORD GetLastError() const;

 private:
  struct State;
  void ConvertWideText();
  std::unique_ptr<State> state_;
};
