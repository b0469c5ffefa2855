// The key library against keys and signatures made with OpenSSL here: PEM and DER imports, the
// keys it refuses, and the verification of RSASSA-PKCS1-v1_5 with SHA-256 against its failures.
#include "doskel/doskel.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release keys through OpenSSL, so a test that stops early does not leak them.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// bits 0 asks for a key on the P-256 curve. EVP_PKEY_Q_keygen is variadic and reads a size_t for
// RSA but a string for EC, hence the two calls and the explicit size_t.
PrivateKey MakeKey(const char* algorithm, unsigned bits) {
  EVP_PKEY* key = bits == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, "P-256")
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, size_t{bits});
  return PrivateKey(key);
}

Bytes PublicDer(EVP_PKEY* key) {
  // With a null out pointer i2d_PUBKEY allocates the buffer itself, so it is released with
  // OPENSSL_free. A negative length, its sign of failure, gives an empty result.
  unsigned char* out = nullptr;
  int length = i2d_PUBKEY(key, &out);
  Bytes der(out, out + (length > 0 ? length : 0));
  OPENSSL_free(out);
  return der;
}

Bytes PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own memory, so the bytes are copied before BIO_free.
  long length = BIO_get_mem_data(bio, &data);
  Bytes pem(data, data + length);
  BIO_free(bio);
  return pem;
}

// The defaults make the one kind of signature the library accepts; the other arguments let a test
// make a genuine signature of the wrong kind with the same key.
Bytes Sign(EVP_PKEY* key, const std::string& text, const EVP_MD* digest = EVP_sha256(),
           int padding = RSA_PKCS1_PADDING) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_PKEY_CTX* keyContext = nullptr;
  EVP_DigestSignInit(context, &keyContext, digest, nullptr, key);
  EVP_PKEY_CTX_set_rsa_padding(keyContext, padding);
  size_t length = 0;
  // The first call, without a buffer, only asks for the largest possible length; the second signs
  // and stores the real one, to which the result is then cut.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                 text.size());
  Bytes signature(length);
  EVP_DigestSign(context, signature.data(), &length,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  signature.resize(length);
  EVP_MD_CTX_free(context);
  return signature;
}

// The size, padding and digest are written as plain numbers, so a changed constant in the header
// would show up as a failing test. The empty braces set the reserved words to 0.
DoskelSignatureParameters Block() { return {40, DOSKEL_SIGNATURE_BLOCK_TAG, 1, 2, {}}; }

// Holds two RSA key pairs for the whole suite, since generating them is slow; the tests only read
// them. Their sizes differ, 2048 and 3072 bits, so their signatures differ in length too, 256 and
// 384 bytes. Verify takes a public key file through the full cycle of import, verification and
// free.
class DoskelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = MakeKey("RSA", 2048).release();
    other_ = MakeKey("RSA", 3072).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }

  // The verification result: -1 when the call failed, else the flag.
  static int Verify(const Bytes& keyFile, const std::string& text, const Bytes& signature,
                    const DoskelSignatureParameters& block = Block(), uint32_t scheme = 2) {
    DoskelKey key = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failed import the key is still null, so the verification fails as well and
    // the result is -1.
    EXPECT_EQ(Doskel_PublicKeyImport(&key, keyFile.data(), keyFile.size(), nullptr, 0), DOSKEL_OK);
    // 7 is neither of the two answers, so a successful call that left the flag unwritten would
    // come back as 7 and fail the comparison.
    uint32_t verified = 7;
    int result = Doskel_PublicKeyVerifySignature(key, scheme, &block, text.data(), text.size(),
                                                 signature.data(), signature.size(), &verified, 0);
    Doskel_PublicKeyFree(key, 0);
    return result == DOSKEL_OK ? static_cast<int>(verified) : -1;
  }

  static EVP_PKEY* key_;
  static EVP_PKEY* other_;
};
EVP_PKEY* DoskelTest::key_ = nullptr;
EVP_PKEY* DoskelTest::other_ = nullptr;

TEST_F(DoskelTest, ImportsPemAndDerAndReportsTheKeySize) {
  for (const Bytes& file : {PublicPem(key_), PublicDer(key_), PublicPem(other_)}) {
    DoskelKey key = nullptr;
    uint32_t bits = 0;
    ASSERT_EQ(Doskel_PublicKeyImport(&key, file.data(), file.size(), &bits, 0), DOSKEL_OK);
    EXPECT_NE(key, nullptr);
    // Accepts either size for each file; it does not tie a size to the key it came from.
    EXPECT_TRUE(bits == 2048 || bits == 3072) << bits;
    EXPECT_EQ(Doskel_PublicKeyFree(key, 0), DOSKEL_OK);
  }
  EXPECT_EQ(Doskel_PublicKeyFree(nullptr, 0), DOSKEL_OK);
}

TEST_F(DoskelTest, RefusesWhatIsNotALargeEnoughRsaPublicKey) {
  // Below the 2048-bit minimum, yet well formed, so it must be reported as too small and not as a
  // bad key.
  PrivateKey small = MakeKey("RSA", 1024);
  PrivateKey ec = MakeKey("EC", 0);
  Bytes der = PublicDer(key_);
  Bytes trailing = der;
  // The structure before the added byte is still a whole key, so only the comparison of the end
  // position in ReadDer can refuse it.
  trailing.push_back(0);
  Bytes cut(der.begin(), der.begin() + der.size() / 2);
  Bytes pem = PublicPem(key_);
  // The opening marker survives the cut, so this goes to the PEM reader, while the halved DER key
  // goes to the DER reader.
  Bytes pemCut(pem.begin(), pem.begin() + pem.size() / 2);
  std::string junk = "not a key";
  struct Case {
    const char* name;
    Bytes file;
    int expected;
  } cases[] = {
      {"1024-bit RSA", PublicDer(small.get()), DOSKEL_KEY_TOO_SMALL},
      {"EC key", PublicPem(ec.get()), DOSKEL_BAD_KEY},
      {"DER with a trailing byte", trailing, DOSKEL_BAD_KEY},
      {"half a DER key", cut, DOSKEL_BAD_KEY},
      {"half a PEM key", pemCut, DOSKEL_BAD_KEY},
      {"text", Bytes(junk.begin(), junk.end()), DOSKEL_BAD_KEY},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value that is never dereferenced, to prove that a refused import resets
    // the caller's pointer.
    DoskelKey key = reinterpret_cast<DoskelKey>(1);
    EXPECT_EQ(Doskel_PublicKeyImport(&key, c.file.data(), c.file.size(), nullptr, 0), c.expected)
        << c.name;
    EXPECT_EQ(key, nullptr) << c.name;
  }
  DoskelKey key = nullptr;
  // The key bytes are valid in these three calls, so the null pointer, the zero length or the
  // reserved value is the only reason to refuse.
  EXPECT_EQ(Doskel_PublicKeyImport(nullptr, der.data(), der.size(), nullptr, 0),
            DOSKEL_INVALID_PARAMETER);
  EXPECT_EQ(Doskel_PublicKeyImport(&key, der.data(), 0, nullptr, 0), DOSKEL_INVALID_PARAMETER);
  EXPECT_EQ(Doskel_PublicKeyImport(&key, der.data(), der.size(), nullptr, 1),
            DOSKEL_INVALID_PARAMETER);
}

TEST_F(DoskelTest, VerifiesOnlyTheKeysSha256Pkcs1Signature) {
  const std::string text = "eyJhbGciOiJSUzI1NiJ9.eyJkYXRhIjp7fX0";
  Bytes file = PublicPem(key_);
  Bytes good = Sign(key_, text);
  EXPECT_EQ(Verify(file, text, good), 1);
  EXPECT_EQ(Verify(PublicDer(key_), text, good), 1);

  Bytes changed = good;
  // Flipping one bit keeps the length at 256 bytes, so the signature passes the length check and
  // is refused by the cryptographic check itself.
  changed[changed.size() / 2] ^= 0x01;
  // At 255 bytes this one is turned away by the length comparison, before any cryptography.
  Bytes shortSignature(good.begin(), good.end() - 1);
  std::string changedText = text;
  changedText[3] ^= 0x01;
  EXPECT_EQ(Verify(file, text, changed), 0) << "a changed signature byte";
  EXPECT_EQ(Verify(file, changedText, good), 0) << "a changed byte of the signed text";
  EXPECT_EQ(Verify(file, text, shortSignature), 0) << "a short signature";
  EXPECT_EQ(Verify(file, text, {}), 0) << "no signature";
  // The signature has 256 bytes and the 3072-bit key expects 384, so it is the length that gives
  // the answer here.
  EXPECT_EQ(Verify(PublicPem(other_), text, Sign(key_, text)), 0) << "another key";
  // Both this signature and the PSS one below are genuine, made by the right key and of the right
  // length; only the digest or the padding is wrong.
  EXPECT_EQ(Verify(file, text, Sign(key_, text, EVP_sha1())), 0) << "SHA-1";
  EXPECT_EQ(Verify(file, text, Sign(key_, text, EVP_sha256(), RSA_PKCS1_PSS_PADDING)), 0)
      << "PSS padding";
  // Takes the path on which the library substitutes its own one-byte address for the data, and
  // must still verify.
  EXPECT_EQ(Verify(file, "", Sign(key_, "")), 1) << "an empty signed text";
}

TEST_F(DoskelTest, AnyOtherSchemeOrBlockIsAnError) {
  const std::string text = "signed";
  Bytes file = PublicPem(key_);
  Bytes good = Sign(key_, text);
  // Returns a valid block with one change applied, so each case below differs from an accepted
  // block in a single field.
  auto with = [](auto change) {
    DoskelSignatureParameters block = Block();
    change(block);
    return block;
  };
  struct Case {
    const char* name;
    DoskelSignatureParameters block;
  } cases[] = {
      {"size 36", with([](auto& b) { b.size = 36; })},
      {"size 0", with([](auto& b) { b.size = 0; })},
      {"another tag", with([](auto& b) { b.tag ^= 1; })},
      {"padding 2", with([](auto& b) { b.padding = 2; })},
      {"digest 1", with([](auto& b) { b.digest = 1; })},
      {"a reserved word", with([](auto& b) { b.reserved[5] = 1; })},
  };
  // The key and signature are good, so -1 can come only from the block. A result of 0 would be
  // wrong too: a bad block is an error, not a signature that failed to match.
  for (const Case& c : cases) EXPECT_EQ(Verify(file, text, good, c.block), -1) << c.name;
  for (uint32_t scheme : {0u, 1u, 3u}) EXPECT_EQ(Verify(file, text, good, Block(), scheme), -1);

  // From here the library is called directly, because Verify cannot pass a null key, block or
  // flag, or a reserved value other than 0. Each call spoils one argument and keeps the rest
  // valid.
  DoskelKey key = nullptr;
  ASSERT_EQ(Doskel_PublicKeyImport(&key, file.data(), file.size(), nullptr, 0), DOSKEL_OK);
  DoskelSignatureParameters block = Block();
  uint32_t verified = 0;
  EXPECT_EQ(Doskel_PublicKeyVerifySignature(nullptr, 2, &block, text.data(), text.size(),
                                            good.data(), good.size(), &verified, 0),
            DOSKEL_INVALID_PARAMETER);
  EXPECT_EQ(Doskel_PublicKeyVerifySignature(key, 2, nullptr, text.data(), text.size(), good.data(),
                                            good.size(), &verified, 0),
            DOSKEL_INVALID_PARAMETER);
  EXPECT_EQ(Doskel_PublicKeyVerifySignature(key, 2, &block, text.data(), text.size(), good.data(),
                                            good.size(), nullptr, 0),
            DOSKEL_INVALID_PARAMETER);
  EXPECT_EQ(Doskel_PublicKeyVerifySignature(key, 2, &block, text.data(), text.size(), good.data(),
                                            good.size(), &verified, 1),
            DOSKEL_INVALID_PARAMETER);
  Doskel_PublicKeyFree(key, 0);
}

}  // namespace
