/*
 * Makes RSA key pairs as PEM text through OpenSSL, enters a simulator's certificate into the test
 * machine, and passes results between processes as lines of text. AppendMark writes "session what
 * text" and ReadMarks splits a line by the same rule, so the two must change together.
 */
#include "push_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "norv/win32_registry.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace push_test {

namespace {

std::string PemOf(EVP_PKEY* key, bool isPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (isPrivate)
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The pointer belongs to the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

KeyPair MakeKeyPair(unsigned bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits});
  KeyPair pair{PemOf(key, true), PemOf(key, false)};
  EVP_PKEY_free(key);
  return pair;
}

void InstallCertificate(const backend::testing::BackendProcess& backend, bool pin) {
  std::ofstream(win32::machine::Root() / "machine/trusted-roots.pem") << backend.CertificatePem();
  if (!pin) return;
  HKEY opened = nullptr;
  // Key and value are both addressed through the 32-bit view, so that WriteBinary finds the key
  // created here.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Certificates", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::string der = backend.CertificateDer();
  ASSERT_TRUE(registry.WriteBinary("SOFTWARE\\Norvane\\Certificates", "certificate1",
                                   std::vector<uint8_t>(der.begin(), der.end())));
}

std::vector<Mark> ReadMarks(const std::string& file) {
  std::vector<Mark> marks;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Mark mark;
    fields >> mark.session >> mark.what;
    // The extraction stops before the separating space, so "0 message a b" leaves " a b"; dropping
    // one space keeps further spaces of the text.
    std::getline(fields, mark.text);
    if (!mark.text.empty() && mark.text[0] == ' ') mark.text.erase(0, 1);
    marks.push_back(std::move(mark));
  }
  return marks;
}

void AppendMark(const std::string& file, int session, const std::string& what,
                const std::string& text) {
  std::string line = std::to_string(session) + " " + what + " " + text + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  // A mark that can't be written is dropped silently; a waiting test then sees a time-out.
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace push_test
