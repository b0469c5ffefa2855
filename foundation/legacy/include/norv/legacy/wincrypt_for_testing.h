// Test switches of the cryptographic providers behind norv::crypto: a provider name can be made
// unknown to the machine (as on a system that lacks it), and the name of the provider acquired
// last can be read back. Thread-safe.
#pragma once

#include <string>

namespace norv::crypto {

// Makes CryptAcquireContextW treat this provider name as unknown (hidden true) or known again.
void HideCryptProviderForTesting(const std::u16string& name, bool hidden);
// Every provider known again.
void ResetCryptProvidersForTesting();
// The provider name of the last successful CryptAcquireContextW of this process.
std::u16string LastAcquiredCryptProviderForTesting();

}  // namespace norv::crypto
