// The registry layer of build 4.0: keys addressed by full names ("HKEY_LOCAL_MACHINE\SOFTWARE\X",
// root names spelt out exactly, case-sensitive), opened keys as reference-counted objects, and
// every failure thrown as an exception of norv/legacy/exception.h (norv::BaseException for bad
// names, types and sizes; norv::Win32Exception with the failing call's code otherwise).
// Threads: no locking; key objects may be shared between threads, each operation being a short
// sequence of registry calls on the key's handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norv/legacy/exception.h"
#include "win32/registry.h"

namespace norv::registry {

// Views: 0 the process's own, 1 the 32-bit view, 2 the 64-bit view; any other value is 0.
constexpr int32_t kDefaultView = 0;
constexpr int32_t kView32 = 1;
constexpr int32_t kView64 = 2;

using Strings = std::vector<std::u16string>;
using Bytes = std::vector<uint8_t>;

namespace details {

class RegistryKeyImpl;
using SharedKey = std::shared_ptr<RegistryKeyImpl>;

// KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0 for a view.
REGSAM viewFlag(int32_t view);

class RegistryKeyImpl {
 public:
  virtual SharedKey openKey(const std::u16string& name, REGSAM access, int32_t view) = 0;
  virtual SharedKey createKey(const std::u16string& name, REGSAM access, DWORD options,
                              int32_t view) = 0;
  // True when createKey made this key new.
  virtual bool wasCreated() = 0;
  virtual bool doesValueExist(const std::u16string& name) = 0;
  virtual bool doesKeyExist(const std::u16string& name, int32_t view) = 0;
  virtual Strings getKeys() = 0;
  virtual Strings getValues() = 0;
  virtual uint32_t getInt32Value(const std::u16string& name) = 0;
  virtual uint64_t getInt64Value(const std::u16string& name) = 0;
  // REG_SZ or REG_EXPAND_SZ (not expanded), up to the first NUL.
  virtual std::u16string getStringValue(const std::u16string& name) = 0;
  // Keeps empty strings inside the list; up to two trailing empty strings (the terminators) go.
  virtual Strings getMultiStringValue(const std::u16string& name) = 0;
  virtual Bytes getBinaryValue(const std::u16string& name) = 0;
  virtual void setInt32Value(const std::u16string& name, uint32_t value) = 0;
  virtual void setInt64Value(const std::u16string& name, uint64_t value) = 0;
  virtual void setStringValue(const std::u16string& name, const std::u16string& value) = 0;
  // Each string with its NUL, then one more NUL; an empty list is a value of 0 bytes.
  virtual void setMultiStringValue(const std::u16string& name, const Strings& value) = 0;
  virtual void setBinaryValue(const std::u16string& name, const Bytes& value) = 0;
  virtual void deleteValue(const std::u16string& name) = 0;
  // A key without subkeys.
  virtual void deleteKey(const std::u16string& name, int32_t view) = 0;
  // The key with everything below it.
  virtual void deleteTree(const std::u16string& name) = 0;
  virtual ~RegistryKeyImpl() = default;
};

// A key handle it owns and closes.
class Win32RegistryKey : public RegistryKeyImpl {
 public:
  // Throws norv::BaseException for a null handle.
  Win32RegistryKey(HKEY key, bool created);
  ~Win32RegistryKey() override;
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  SharedKey openKey(const std::u16string& name, REGSAM access, int32_t view) override;
  SharedKey createKey(const std::u16string& name, REGSAM access, DWORD options,
                      int32_t view) override;
  bool wasCreated() override;
  bool doesValueExist(const std::u16string& name) override;
  bool doesKeyExist(const std::u16string& name, int32_t view) override;
  Strings getKeys() override;
  Strings getValues() override;
  uint32_t getInt32Value(const std::u16string& name) override;
  uint64_t getInt64Value(const std::u16string& name) override;
  std::u16string getStringValue(const std::u16string& name) override;
  Strings getMultiStringValue(const std::u16string& name) override;
  Bytes getBinaryValue(const std::u16string& name) override;
  void setInt32Value(const std::u16string& name, uint32_t value) override;
  void setInt64Value(const std::u16string& name, uint64_t value) override;
  void setStringValue(const std::u16string& name, const std::u16string& value) override;
  void setMultiStringValue(const std::u16string& name, const Strings& value) override;
  void setBinaryValue(const std::u16string& name, const Bytes& value) override;
  void deleteValue(const std::u16string& name) override;
  void deleteKey(const std::u16string& name, int32_t view) override;
  void deleteTree(const std::u16string& name) override;

 private:
  // Type and size of a value; throws with the code when the query fails.
  std::pair<DWORD, DWORD> queryTypeAndSize(const std::u16string& name, const char16_t* function);
  // Reads size bytes of the value into data; throws with the code when the read fails.
  void readValue(const std::u16string& name, void* data, DWORD size, const char16_t* function);
  void setValue(const std::u16string& name, DWORD type, const void* data, DWORD size,
                const char16_t* function);

  HKEY key;
  bool created;
};

// Objects are owned by a shared pointer made with their own type; there is no virtual destructor.
class RegistryImpl {
 public:
  virtual SharedKey openKey(const std::u16string& fullName, REGSAM access, int32_t view) = 0;
  virtual SharedKey createKey(const std::u16string& fullName, REGSAM access, DWORD options,
                              int32_t view) = 0;
  virtual void deleteKey(const std::u16string& fullName, int32_t view) = 0;
  virtual void deleteTree(const std::u16string& fullName) = 0;
  virtual bool doesKeyExist(const std::u16string& fullName, int32_t view) = 0;
  virtual SharedKey classesRoot() = 0;
  virtual SharedKey currentConfig() = 0;
  virtual SharedKey currentUser() = 0;
  virtual SharedKey localMachine() = 0;
  virtual SharedKey users() = 0;

 protected:
  ~RegistryImpl() = default;
};

class Win32Registry final : public RegistryImpl {
 public:
  SharedKey openKey(const std::u16string& fullName, REGSAM access, int32_t view) override;
  SharedKey createKey(const std::u16string& fullName, REGSAM access, DWORD options,
                      int32_t view) override;
  void deleteKey(const std::u16string& fullName, int32_t view) override;
  void deleteTree(const std::u16string& fullName) override;
  bool doesKeyExist(const std::u16string& fullName, int32_t view) override;
  SharedKey classesRoot() override;
  SharedKey currentConfig() override;
  SharedKey currentUser() override;
  SharedKey localMachine() override;
  SharedKey users() override;
};

// Root handle and sub-key path of a full name. The root part (before the first backslash) must
// be one of the HKEY_... names exactly; otherwise throws norv::BaseException.
std::pair<HKEY, std::u16string> parseKeyName(const std::u16string& fullName);

}  // namespace details

// An opened key; copies share it, the handle closes with the last copy.
class RegistryKey {
 public:
  explicit RegistryKey(details::SharedKey impl) : impl(std::move(impl)) {}

  RegistryKey openKey(const std::u16string& name, REGSAM access, int32_t view) const {
    return RegistryKey(impl->openKey(name, access, view));
  }
  RegistryKey createKey(const std::u16string& name, REGSAM access, DWORD options,
                        int32_t view) const {
    return RegistryKey(impl->createKey(name, access, options, view));
  }
  bool wasCreated() const { return impl->wasCreated(); }
  bool doesValueExist(const std::u16string& name) const { return impl->doesValueExist(name); }
  bool doesKeyExist(const std::u16string& name, int32_t view) const {
    return impl->doesKeyExist(name, view);
  }
  Strings getKeys() const { return impl->getKeys(); }
  Strings getValues() const { return impl->getValues(); }
  uint32_t getInt32Value(const std::u16string& name) const { return impl->getInt32Value(name); }
  uint64_t getInt64Value(const std::u16string& name) const { return impl->getInt64Value(name); }
  std::u16string getStringValue(const std::u16string& name) const {
    return impl->getStringValue(name);
  }
  Strings getMultiStringValue(const std::u16string& name) const {
    return impl->getMultiStringValue(name);
  }
  Bytes getBinaryValue(const std::u16string& name) const { return impl->getBinaryValue(name); }
  void setInt32Value(const std::u16string& name, uint32_t value) const {
    impl->setInt32Value(name, value);
  }
  void setInt64Value(const std::u16string& name, uint64_t value) const {
    impl->setInt64Value(name, value);
  }
  void setStringValue(const std::u16string& name, const std::u16string& value) const {
    impl->setStringValue(name, value);
  }
  void setMultiStringValue(const std::u16string& name, const Strings& value) const {
    impl->setMultiStringValue(name, value);
  }
  void setBinaryValue(const std::u16string& name, const Bytes& value) const {
    impl->setBinaryValue(name, value);
  }
  void deleteValue(const std::u16string& name) const { impl->deleteValue(name); }
  void deleteKey(const std::u16string& name, int32_t view) const { impl->deleteKey(name, view); }
  void deleteTree(const std::u16string& name) const { impl->deleteTree(name); }

 private:
  details::SharedKey impl;
};

// The registry; copies share one implementation (a Win32Registry by default).
class Registry {
 public:
  Registry();
  explicit Registry(std::shared_ptr<details::RegistryImpl> impl) : impl(std::move(impl)) {}

  // Full access in the 32-bit view.
  RegistryKey openKey(const std::u16string& fullName) const;
  // Full access, non-volatile, in the 32-bit view; wasCreated tells whether it is new.
  RegistryKey createKey(const std::u16string& fullName) const;
  void deleteKey(const std::u16string& fullName, int32_t view) const {
    impl->deleteKey(fullName, view);
  }
  void deleteTree(const std::u16string& fullName) const { impl->deleteTree(fullName); }
  bool doesKeyExist(const std::u16string& fullName, int32_t view) const {
    return impl->doesKeyExist(fullName, view);
  }
  RegistryKey classesRoot() const { return RegistryKey(impl->classesRoot()); }
  RegistryKey currentConfig() const { return RegistryKey(impl->currentConfig()); }
  RegistryKey currentUser() const { return RegistryKey(impl->currentUser()); }
  RegistryKey localMachine() const { return RegistryKey(impl->localMachine()); }
  RegistryKey users() const { return RegistryKey(impl->users()); }

 private:
  std::shared_ptr<details::RegistryImpl> impl;
};

}  // namespace norv::registry
