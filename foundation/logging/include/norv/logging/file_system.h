// The Win32 calls of the log files, in two small classes: a file handle that appends UTF-16LE
// text behind a byte-order mark, and the stateless file-system operations (exists, folder tree,
// move, delete). Both logging generations can write through them. Not thread-safe: a File is
// used under its owner's lock and the file's cross-process mutex; Path has no state.
#pragma once

#include <cstdint>
#include <string>

#include "win32/base.h"

namespace NorvTolmLogging::FileSystem {

class File {
 public:
  File() = default;
  // Closes the handle when open.
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // True at once when already open. Else opens or creates the file for writing (sharing read,
  // write and delete) and writes the byte-order mark when it is empty; false (and closed) when
  // either fails.
  virtual bool Open(const std::u16string& name, SECURITY_ATTRIBUTES* security);
  virtual void Close();
  // One write at the current position; nothing when closed. True when every byte was written;
  // when only part was (a full disk), that part is cut off again so that the file keeps whole
  // lines. The current generation ignores the result: a full disk costs the line.
  virtual bool Write(const void* bytes, unsigned count);
  // Moves to the end and returns the size; 0 when closed or when the call fails.
  virtual uint64_t GetSize();
  // Moves to the end; false when closed or when the call fails, else the end in *position.
  virtual bool SeekToEnd(uint64_t* position);
  virtual void Flush();
  virtual bool IsOpen();
  // False when closed; else writes FF FE into an empty file and returns true.
  virtual bool WriteBomIfEmpty();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class Path {
 public:
  Path() = default;
  virtual ~Path() = default;

  // A new closed file object; the caller owns it.
  virtual File* NewFile();
  // An entry of that name exists and is not a folder.
  virtual bool FileExists(const std::u16string& name);
  // Creates every missing folder along path with the same security; true when path is a folder
  // afterwards.
  virtual bool CreateDirectoryTree(const std::u16string& path, SECURITY_ATTRIBUTES* security);
  // Renames, replacing the target.
  virtual bool MoveFile(const std::u16string& from, const std::u16string& to);
  // Deletes; a file that cannot be deleted for another reason than not existing is scheduled for
  // deletion at the next restart.
  virtual void DeleteFile(const std::u16string& name);
};

}  // namespace NorvTolmLogging::FileSystem
