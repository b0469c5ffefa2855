// Entering the simulator into a machine root: the pinned certificate, the trusted root and the
// late-bound base document. Kept apart from the server code, whose HTTP library's system headers
// clash with the machine's Windows names.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "norv/win32_registry.h"
#include "simulator.h"
#include "win32/machine.h"
#include "win32/registry.h"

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
  auto folder = win32::machine::DriveFolder('C') / "ProgramData/Norvane/Latebound/100/settings";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  WriteWhole(folder / "vessa.zendra", document.dump());
  EnsureKey(u"SOFTWARE\\Norvane\\Halvrin\\Latebound");
  Win32Registry registry = MachineRegistry32();
  int error = 0;
  if (!registry.WriteString(kLateboundKey, "LateboundPath", std::string(kLateboundFolder), &error))
    throw std::runtime_error("cannot write HKLM\\" + std::string(kLateboundKey) +
                             " LateboundPath (registry error " + std::to_string(error) + ")");
}

}  // namespace backend
