#include "restart_atom.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "norv/string.h"
#include "win32/machine.h"

namespace garrow {

bool FindOrAddRestartAtom(const std::u16string& name) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path folder = win32::machine::StateFolder("atoms");
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, error);
  // One table per account, as each account's window station has its own.
  std::string file = std::to_string(geteuid()) + "_" + NorvString::WideToUtf8(name);
  for (char& c : file)
    if (c == '/' || c == '\\') c = '_';
  fs::path path = folder / file;
  std::string boot = std::to_string(win32::machine::BootGeneration());
  {
    std::ifstream in(path);
    std::string stored;
    if (in && std::getline(in, stored) && stored == boot) return true;
  }
  std::ofstream out(path, std::ios::trunc);
  out << boot << "\n";
  return false;
}

}  // namespace garrow
