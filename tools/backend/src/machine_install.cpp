// Entering the simulator into a machine root: the pinned certificate, the trusted root and the
// late-bound base document. Kept apart from the server code, whose HTTP library's system headers
// clash with the machine's Windows names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "norv/win32_registry.h"
#include "simulator.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/registry.h"
#include "win32/trusted_folder.h"

namespace backend {
namespace {

constexpr char kCertificatesKey[] = "SOFTWARE\\Norvane\\Certificates";
constexpr char kLateboundKey[] = "SOFTWARE\\Norvane\\Halvrin\\Latebound";
constexpr char kLateboundFolder[] = "C:\\ProgramData\\Norvane\\Latebound";

Win32Registry MachineRegistry32() {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry;
}

// Creates the key with every missing parent (32-bit view of HKLM).
void EnsureKey(const char16_t* key) {
  HKEY opened = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                               KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &opened, nullptr);
  if (rc != ERROR_SUCCESS)
    throw std::runtime_error("cannot create a registry key (error " + std::to_string(rc) + ")");
  RegCloseKey(opened);
}

void WriteWhole(const std::filesystem::path& path, const std::string& text) {
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
}

// Writes `name` in the open folder `folderFd` whole: a new file of its own (never through a link
// or into another name of a file), flushed, then renamed over the old one.
void WriteWholeBeneath(int folderFd, const std::string& shown, const std::string& name,
                       const std::string& text) {
  const std::string temporary = name + ".tmp";
  if (::unlinkat(folderFd, temporary.c_str(), 0) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
  const int fd =
      win32::nofollow::OpenEntry(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool fine = written == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!fine || ::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    const int failure = fine ? errno : error;
    ::unlinkat(folderFd, temporary.c_str(), 0);
    throw std::runtime_error("cannot write " + shown + ": " + std::strerror(failure));
  }
}

}  // namespace

void Simulator::InstallIntoMachine() const {
  EnsureKey(u"SOFTWARE\\Norvane\\Certificates");
  Win32Registry registry = MachineRegistry32();
  const std::string& der = CertificateDer();
  int error = 0;
  if (!registry.WriteBinary(kCertificatesKey, "certificate1",
                            std::vector<uint8_t>(der.begin(), der.end()), &error))
    throw std::runtime_error(
        "cannot write HKLM\\SOFTWARE\\Norvane\\Certificates certificate1 "
        "(registry error " +
        std::to_string(error) + ")");
  // The verifier reads certificate1, certificate2, ... up to the first gap: one pin, this one.
  registry.DeleteValue(kCertificatesKey, "certificate2");
  auto roots = win32::machine::StateFolder("machine") / "trusted-roots.pem";
  std::ifstream in(roots, std::ios::binary);
  std::ostringstream existing;
  if (in) existing << in.rdbuf();
  if (existing.str().find(CertificatePem()) == std::string::npos)
    WriteWhole(roots, existing.str() + CertificatePem());
}

void InstallLatebound(Simulator& sim) {
  nlohmann::json document;
  sim.WithState(
      [&](nlohmann::json& state) {
        if (state.contains("settings") && state["settings"].contains("vessa"))
          document = state["settings"]["vessa"]["document"];
      },
      false);
  if (!document.is_object()) throw std::runtime_error("the product \"vessa\" has no document");
  // The store takes this file as the machine's settings: it goes only into folders that no other
  // account could have made or can change, and never through a link.
  auto folder = win32::machine::DriveFolder('C') / "ProgramData/Norvane/Latebound/100/settings";
  std::string refusal;
  const int fd = win32::trusted::OpenTrustedFolder(folder, {true, 0755}, &refusal);
  if (fd < 0)
    throw std::runtime_error("cannot use " + folder.string() + ": " +
                             (refusal.empty() ? std::string(std::strerror(errno)) : refusal));
  try {
    WriteWholeBeneath(fd, (folder / "vessa.zendra").string(), "vessa.zendra", document.dump());
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  EnsureKey(u"SOFTWARE\\Norvane\\Halvrin\\Latebound");
  Win32Registry registry = MachineRegistry32();
  int error = 0;
  if (!registry.WriteString(kLateboundKey, "LateboundPath", std::string(kLateboundFolder), &error))
    throw std::runtime_error("cannot write HKLM\\" + std::string(kLateboundKey) +
                             " LateboundPath (registry error " + std::to_string(error) + ")");
}

}  // namespace backend
