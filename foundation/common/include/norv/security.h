// Security identities: Sid, an owned copy of a Windows SID (from a pointer, its text or a process
// token); ProcessIdentity, the current process's user SID and session, read once; and
// SecurityAttributes, the owner of a SECURITY_ATTRIBUTES block whose descriptor is built from an
// SDDL text, for CreateDirectoryW and CreateEventW or applied to an existing file or folder.
// Not thread-safe: an object belongs to one thread at a time, except that a filled
// ProcessIdentity may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/security.h"

class Sid {
 public:
  // Empty for null; empty with error 87 for a pointer IsValidSid rejects; else a copy.
  explicit Sid(PSID sid = nullptr);

  // Null empties; an invalid SID keeps the bytes and sets error 87; a valid one is copied.
  void Assign(PSID sid);
  void Swap(Sid& other);
  bool IsValid() const { return !bytes.empty(); }
  // The held bytes, null when empty; valid while the object lives unchanged.
  PSID Get() const;
  // "S-1-5-18"; empty when no SID is held, or (with error set) when the conversion fails.
  std::u16string ToString();
  // ConvertStringSidToSidW of the text; on failure no bytes and error = GetLastError.
  static Sid FromString(const std::u16string& text);
  // The user of the process's primary token.
  static Sid FromProcessToken(HANDLE process);

  std::vector<uint8_t> bytes;  // exactly GetLengthSid bytes; empty = no SID
  uint32_t error = 0;          // Win32 error of the last failed step; never cleared
};

class ProcessIdentity {
 public:
  // A new identity with Initialize run; returned whether or not Initialize succeeded.
  static std::unique_ptr<ProcessIdentity> Create();

  // Reads the token user's SID and the session; false when the SID cannot be read.
  bool Initialize();
  bool GetSessionId(uint32_t& out) const;
  // False when no SID is held; else true, also when the text conversion failed (out empty).
  bool GetUserSidString(std::u16string& out);

  uint32_t sessionId = 0xFFFFFFFF;
  Sid userSid;

 private:
  ProcessIdentity() = default;
};

class SecurityAttributes {
 public:
  SecurityAttributes() = default;
  ~SecurityAttributes();
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  // Releases what is held and allocates an empty block (no descriptor yet).
  void Allocate();
  // Administrators, the local Administrator and SYSTEM only; Guests, anonymous and network logons
  // denied. Protected, so that nothing the parent folder grants is inherited.
  void SetAdminsOnly();
  // For named events that ordinary users must signal: administrators and SYSTEM everything,
  // authenticated and built-in users the rights to signal and wait, anonymous logons nothing.
  void SetUsersReadWrite();
  // Administrators and SYSTEM everything, users and guests read and execute; anonymous, network
  // and local-service logons denied. Protected.
  void SetUsersReadExecute();
  // Builds from the caller's text; unless inherit, marks the DACL protected. False, holding
  // nothing, when the text does not convert; else the result of the control call.
  bool SetFromSddl(const char16_t* sddl, bool inherit);
  // Writes the held DACL onto an existing file or folder (protected unless inherit).
  bool ApplyToObject(const char16_t* path, bool inherit);
  bool ApplyToFile(const char16_t* path) { return ApplyToObject(path, false); }

  // What callers pass to CreateDirectoryW / CreateEventW: null when nothing is held.
  SECURITY_ATTRIBUTES* attributes = nullptr;

  // The builders' texts.
  static const char16_t kAdminsOnlySddl[];
  static const char16_t kUsersReadWriteSddl[];
  static const char16_t kUsersReadExecuteSddl[];

 private:
  void Release();
  bool Build(const char16_t* sddl);
};
