// Fuzz target of the key reader: any bytes either import as an RSA key of 2048 bits or more, which
// then verifies a signature without failing, or are refused with an error code. Built with
// libFuzzer (tolm_fuzz); ctest replays the corpus through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "doskel/doskel.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  DoskelKey key = nullptr;
  uint32_t bits = 0;
  int result = Doskel_PublicKeyImport(&key, data, size, &bits, 0);
  if (result != DOSKEL_OK) {
    if (key != nullptr) std::abort();
    return 0;
  }
  if (key == nullptr || bits < 2048) std::abort();
  DoskelSignatureParameters block{40, DOSKEL_SIGNATURE_BLOCK_TAG, 1, 2, {}};
  std::vector<uint8_t> signature(bits / 8, 0x5a);
  uint32_t verified = 1;
  if (Doskel_PublicKeyVerifySignature(key, 2, &block, data, size, signature.data(),
                                      signature.size(), &verified, 0) != DOSKEL_OK ||
      verified != 0)
    std::abort();
  Doskel_PublicKeyFree(key, 0);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif
