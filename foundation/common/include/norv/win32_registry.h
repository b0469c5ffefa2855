// Win32Registry: Registry over the machine's registry calls. An object holds a root key
// (HKEY_LOCAL_MACHINE), view flags (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY, OR-ed into every open;
// 0 is the process's own view, and always the 64-bit view in the 64-bit flavour, TOLM_FLAVOUR_64)
// and the last outcome; no key stays open between calls. UTF-8 arguments that are not valid UTF-8
// fail with RegistryErrorInvalidParameter. Not thread-safe per object (the last error is shared):
// threads use objects of their own, or read each outcome through the out-parameter.
#pragma once

#include "norv/registry.h"

class Win32Registry : public Registry {
 public:
  Win32Registry() = default;
  ~Win32Registry() override = default;

  int GetSubKeyCount(const std::string& key, int* error = nullptr) override;
  std::string GetSubKeyPath(const std::string& key, unsigned int index,
                            int* error = nullptr) override;
  int EnumerateSubKeys(const std::string& key, std::vector<std::string>& names,
                       int* error = nullptr) override;
  int GetValueCount(const std::string& key, int* error = nullptr) override;
  int EnumerateValueNames(const std::string& key, std::vector<std::string>& names,
                          int* error = nullptr) override;
  bool CreateSubKey(const std::string& parent, const std::string& name,
                    int* error = nullptr) override;
  bool DeleteSubKey(const std::string& parent, const std::string& name,
                    int* error = nullptr) override;
  bool ReadString(const std::string& key, const std::string& name, std::string& value,
                  int* error = nullptr) override;
  bool WriteString(const std::string& key, const std::string& name, const std::string& value,
                   int* error = nullptr) override;
  bool ReadString(const std::string& key, const std::string& name, std::u16string& value,
                  int* error = nullptr) override;
  bool WriteString(const std::string& key, const std::string& name, const std::u16string& value,
                   int* error = nullptr) override;
  bool ReadBinary(const std::string& key, const std::string& name, std::vector<uint8_t>& data,
                  int* error = nullptr) override;
  bool WriteBinary(const std::string& key, const std::string& name,
                   const std::vector<uint8_t>& data, int* error = nullptr) override;
  bool ReadDword(const std::string& key, const std::string& name, uint32_t* value,
                 int* error = nullptr) override;
  bool WriteDword(const std::string& key, const std::string& name, uint32_t value,
                  int* error = nullptr) override;
  bool ReadMultiString(const std::string& key, const std::string& name,
                       std::vector<std::string>& values, int* error = nullptr) override;
  bool WriteMultiString(const std::string& key, const std::string& name,
                        const std::vector<std::string>& values, int* error = nullptr) override;
  bool DeleteValue(const std::string& key, const std::string& name, int* error = nullptr) override;
  bool CopyKey(const std::string& source, const std::string& target, int* error = nullptr) override;
  bool CopyValue(const std::string& sourceKey, const std::string& sourceName,
                 const std::string& targetKey, const std::string& targetName,
                 int* error = nullptr) override;
  bool DeleteKeyTree(const std::string& parent, const std::string& name,
                     int* error = nullptr) override;
  void SetRootKey(HKEY root) override;

  // The value's registry type; 0 on failure.
  virtual DWORD GetValueType(const std::string& key, const std::string& name, int* error = nullptr);
  virtual DWORD GetValueType(const std::u16string& key, const std::u16string& name,
                             int* error = nullptr);
  virtual bool ReadString(const std::u16string& key, const std::u16string& name, std::string& value,
                          int* error = nullptr);
  virtual bool ReadString(const std::u16string& key, const std::u16string& name,
                          std::u16string& value, int* error = nullptr);
  virtual bool WriteString(const std::u16string& key, const std::u16string& name,
                           const std::string& value, int* error = nullptr);
  virtual bool WriteString(const std::u16string& key, const std::u16string& name,
                           const std::u16string& value, int* error = nullptr);
  virtual bool ReadDword(const std::u16string& key, const std::u16string& name, uint32_t* value,
                         int* error = nullptr);
  virtual bool WriteDword(const std::u16string& key, const std::u16string& name, uint32_t value,
                          int* error = nullptr);
  // REG_QWORD or REG_NONE; value must not be null.
  virtual bool ReadQword(const std::string& key, const std::string& name, uint64_t* value,
                         int* error = nullptr);
  virtual bool ReadQword(const std::u16string& key, const std::u16string& name, uint64_t* value,
                         int* error = nullptr);
  virtual bool WriteQword(const std::string& key, const std::string& name, uint64_t value,
                          int* error = nullptr);
  virtual bool WriteQword(const std::u16string& key, const std::u16string& name, uint64_t value,
                          int* error = nullptr);
  virtual bool ReadMultiString(const std::u16string& key, const std::u16string& name,
                               std::vector<std::u16string>& values, int* error = nullptr);
  virtual bool WriteMultiString(const std::u16string& key, const std::u16string& name,
                                const std::vector<std::u16string>& values, int* error = nullptr);
  virtual bool ReadBinary(const std::u16string& key, const std::u16string& name,
                          std::vector<uint8_t>& data, int* error = nullptr);
  virtual bool WriteBinary(const std::u16string& key, const std::u16string& name,
                           const std::vector<uint8_t>& data, int* error = nullptr);
  virtual bool DeleteValue(const std::u16string& key, const std::u16string& name,
                           int* error = nullptr);
  virtual bool KeyExists(const std::string& key, int* error = nullptr);
  virtual bool KeyExists(const std::u16string& key, int* error = nullptr);
  virtual bool SubKeyExists(const std::string& parent, const std::string& name,
                            int* error = nullptr);
  virtual bool SubKeyExists(const std::u16string& parent, const std::u16string& name,
                            int* error = nullptr);
  virtual bool CreateSubKey(const std::u16string& parent, const std::u16string& name,
                            int* error = nullptr);
  virtual bool DeleteSubKey(const std::u16string& parent, const std::u16string& name,
                            int* error = nullptr);
  // Deletes the key at path (split at its last backslash); a path without one gives error 6.
  virtual bool DeleteKey(const std::string& path, int* error = nullptr);
  virtual bool DeleteKey(const std::u16string& path, int* error = nullptr);
  // Creates every missing level of path, top down; a path without backslash is taken to exist.
  virtual bool CreateKey(const std::string& path, int* error = nullptr);
  virtual bool CreateKey(const std::u16string& path, int* error = nullptr);
  virtual bool DeleteKeyTree(const std::u16string& parent, const std::u16string& name,
                             int* error = nullptr);
  virtual int EnumerateSubKeys(const std::u16string& key, std::vector<std::u16string>& names,
                               int* error = nullptr);
  virtual int EnumerateValueNames(const std::u16string& key, std::vector<std::u16string>& names,
                                  int* error = nullptr);
  virtual bool CopyKey(const std::u16string& source, const std::u16string& target,
                       int* error = nullptr);
  virtual bool CopyValue(const std::u16string& sourceKey, const std::u16string& sourceName,
                         const std::u16string& targetKey, const std::u16string& targetName,
                         int* error = nullptr);
  virtual void SetViewFlags(REGSAM viewFlags);
  virtual int GetLastError();
  // Raw data and type of a value of any type; type must not be null and is set only on success.
  virtual bool ReadValue(const std::string& key, const std::string& name,
                         std::vector<uint8_t>& data, DWORD* type, int* error = nullptr);
  virtual bool ReadValue(const std::u16string& key, const std::u16string& name,
                         std::vector<uint8_t>& data, DWORD* type, int* error = nullptr);

 private:
  bool Succeed(int* error);
  bool Report(int code, int* error);      // stores a RegistryError code; false
  bool Fail(LSTATUS status, int* error);  // maps a platform error; false
  LSTATUS Open(const std::u16string& key, REGSAM access, HKEY* opened) const;
  // The view bits every open and create uses: the view flags, or the build's default view when
  // they name none.
  REGSAM View() const;
  bool RawMultiString(const std::u16string& key, const std::u16string& name,
                      std::vector<uint8_t>& bytes, int* error);

  HKEY root_ = HKEY_LOCAL_MACHINE;
  REGSAM viewFlags_ = 0;
  int lastError_ = RegistryErrorSuccess;
};
