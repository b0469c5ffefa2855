// Security descriptors of the log objects, from their SDDL text.
#include "security_descriptors.h"

#include <string>

#include "win32/base.h"
#include "win32/sddl.h"

namespace NorvTolmLogging::detail {

void* SecurityDescriptorFromSddl(const char* sddl) {
  if (sddl == nullptr) return nullptr;
  // Each char is widened to one UTF-16 unit by value, which gives the right text only for ASCII.
  std::u16string text(sddl, sddl + std::char_traits<char>::length(sddl));  // ASCII
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The 1 is the SDDL revision. The conversion allocates the descriptor itself, so it has to go
  // back through LocalFree, as FreeSecurityDescriptor does.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), 1, &descriptor,
                                                            nullptr)) {
    return nullptr;
  }
  return descriptor;
}

void FreeSecurityDescriptor(void* descriptor) {
  if (descriptor != nullptr) LocalFree(descriptor);
}

}  // namespace NorvTolmLogging::detail
