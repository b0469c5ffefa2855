// Registry: the interface through which components read and write the registry, by key paths
// relative to a root key, in UTF-8. Every operation opens the key it needs, works and closes it
// again, and reports its outcome as a RegistryError code through a trailing out-parameter (which
// may be null) and in the object. Thread-safety: see the implementation (Win32Registry).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/registry.h"

// Outcome codes of every registry operation (4 is never produced).
enum RegistryError : int {
  RegistryErrorSuccess = 0,
  RegistryErrorNotFound = 1,   // key or value missing
  RegistryErrorWrongType = 2,  // the value's type does not fit the operation
  RegistryErrorOther = 3,      // any other platform failure
  RegistryErrorAccessDenied = 5,
  RegistryErrorInvalidParameter = 6,  // also the argument checks of the operations
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Counts and enumerations (names in the registry's order). 0 on failure.
  virtual int GetSubKeyCount(const std::string& key, int* error = nullptr) = 0;
  // key, a backslash and the name of subkey `index`; empty with error 6 when index is not below
  // the count.
  virtual std::string GetSubKeyPath(const std::string& key, unsigned int index,
                                    int* error = nullptr) = 0;
  virtual int EnumerateSubKeys(const std::string& key, std::vector<std::string>& names,
                               int* error = nullptr) = 0;
  virtual int GetValueCount(const std::string& key, int* error = nullptr) = 0;
  virtual int EnumerateValueNames(const std::string& key, std::vector<std::string>& names,
                                  int* error = nullptr) = 0;
  // Creates (or opens) parent\name; an empty name gives error 6.
  virtual bool CreateSubKey(const std::string& parent, const std::string& name,
                            int* error = nullptr) = 0;
  // Deletes parent\name, which must have no subkeys; an empty name gives error 6.
  virtual bool DeleteSubKey(const std::string& parent, const std::string& name,
                            int* error = nullptr) = 0;
  // REG_SZ / REG_EXPAND_SZ text, never expanded; one trailing NUL is dropped.
  virtual bool ReadString(const std::string& key, const std::string& name, std::string& value,
                          int* error = nullptr) = 0;
  // Writes REG_SZ with its terminating NUL into an existing key.
  virtual bool WriteString(const std::string& key, const std::string& name,
                           const std::string& value, int* error = nullptr) = 0;
  virtual bool ReadString(const std::string& key, const std::string& name, std::u16string& value,
                          int* error = nullptr) = 0;
  virtual bool WriteString(const std::string& key, const std::string& name,
                           const std::u16string& value, int* error = nullptr) = 0;
  virtual bool ReadBinary(const std::string& key, const std::string& name,
                          std::vector<uint8_t>& data, int* error = nullptr) = 0;
  virtual bool WriteBinary(const std::string& key, const std::string& name,
                           const std::vector<uint8_t>& data, int* error = nullptr) = 0;
  // REG_DWORD or REG_NONE; value must not be null.
  virtual bool ReadDword(const std::string& key, const std::string& name, uint32_t* value,
                         int* error = nullptr) = 0;
  virtual bool WriteDword(const std::string& key, const std::string& name, uint32_t value,
                          int* error = nullptr) = 0;
  virtual bool ReadMultiString(const std::string& key, const std::string& name,
                               std::vector<std::string>& values, int* error = nullptr) = 0;
  // An empty string in the list gives error 6 and writes nothing.
  virtual bool WriteMultiString(const std::string& key, const std::string& name,
                                const std::vector<std::string>& values, int* error = nullptr) = 0;
  virtual bool DeleteValue(const std::string& key, const std::string& name,
                           int* error = nullptr) = 0;
  // Copies every value and subkey of source below target (created); a target inside the source
  // gives error 6.
  virtual bool CopyKey(const std::string& source, const std::string& target,
                       int* error = nullptr) = 0;
  virtual bool CopyValue(const std::string& sourceKey, const std::string& sourceName,
                         const std::string& targetKey, const std::string& targetName,
                         int* error = nullptr) = 0;
  // Deletes parent\name with everything below it.
  virtual bool DeleteKeyTree(const std::string& parent, const std::string& name,
                             int* error = nullptr) = 0;
  virtual void SetRootKey(HKEY root) = 0;
};
