// NorvPrivilege: enables one named privilege in the calling thread's token for the object's
// lifetime (the thread impersonates itself first when it has no token) and restores the earlier
// state at destruction. Use on one thread.
#pragma once

#include "win32/privilege.h"

class NorvPrivilege {
 public:
  explicit NorvPrivilege(const char16_t* name);
  ~NorvPrivilege();
  NorvPrivilege(const NorvPrivilege&) = delete;
  NorvPrivilege& operator=(const NorvPrivilege&) = delete;

  bool IsEnabled() const { return enabled_; }

 private:
  TOKEN_PRIVILEGES previous_{};
  bool hasPrevious_ = false;
  bool enabled_ = false;
};
