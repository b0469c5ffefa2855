// machine: creates and inspects the machine root that the stand-in keeps below TOLM_ROOT.
//   machine check     create the root if needed and report what it holds
//   machine restart   end the current boot as a restart of the computer would
//   machine restarts  list the restarts that programs asked for (ExitWindowsEx)
//   machine root      print the root folder
//   machine network   list the network adapters as the IP helper gives them
//   machine folder    make folders of the machine, root's, moving another account's aside
//   machine write     write a file of the machine from standard input, following no link
//   machine add-line  add a line to a file of the machine unless it holds it
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "../common/tool_support.h"
#include "arguments.h"
#include "win32/iphlpapi.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/path.h"
#include "win32/privilege.h"
#include "win32/registry.h"
#include "win32/system.h"
#include "win32/trusted_folder.h"
#include "win32/userenv.h"
#include "win32/utf.h"

namespace {

// C:\ProgramData\Norvane, below the root.
constexpr char kProductFolder[] = "drive_c/ProgramData/Norvane";

int Help() {
  std::printf(
      "machine: creates and inspects the machine root, the folder that plays this computer's\n"
      "drives, registry, named objects and boot record for every program of the product.\n"
      "\n"
      "usage: machine check     create the root if needed and report what it holds (as root,\n"
      "                         also the product folder C:\\ProgramData\\Norvane, root's)\n"
      "       machine restart   end the current boot as a restart of the computer would\n"
      "       machine restarts  list the restarts programs asked for: account, session,\n"
      "                         reason and the boot each ended, one a line\n"
      "       machine root      print the root folder\n"
      "       machine network   list the network adapters as the IP helper gives them (the\n"
      "                         interfaces of this network namespace, with the DHCP and WINS\n"
      "                         servers of <root>/machine/network)\n"
      "       machine folder MODE PATH...\n"
      "                         make each folder (a Windows path of the machine, such as\n"
      "                         C:\\ProgramData\\Norvane\\Zendra) and the folders on its way,\n"
      "                         the machine owner's, the folder itself with MODE (octal); a\n"
      "                         link, a file or another account's folder in the way is moved\n"
      "                         aside whole (.refused-NAME-...) and made anew\n"
      "       machine write MODE PATH\n"
      "                         write standard input to the file PATH with MODE, in a folder\n"
      "                         no other account may change, never through a link: a new\n"
      "                         file put in the name's place\n"
      "       machine add-line MODE PATH LINE\n"
      "                         the same for PATH with LINE added, unless it holds it already\n"
      "       machine --help    this text\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else\n"
      "              ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the machine is incomplete (or a folder or file was refused),\n"
      "2 bad command line\n");
  return 0;
}

// The machine's MachineGuid (64-bit view), as Windows sets it at installation: here the Linux
// machine id (/etc/machine-id) in GUID form, written once when the value is missing. False when
// it is missing and cannot be made.
bool SeedMachineGuid() {
  const char16_t kKey[] = u"SOFTWARE\\Microsoft\\Cryptography";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  bool present =
      RegQueryValueExW(key, u"MachineGuid", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size > sizeof(char16_t);
  if (!present) {
    std::string id;
    if (FILE* file = std::fopen("/etc/machine-id", "re")) {
      char text[64] = {0};
      if (std::fgets(text, sizeof(text), file) != nullptr) id = text;
      std::fclose(file);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    bool hex = id.size() == 32;
    for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (hex) {
      std::u16string guid;
      for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) guid += u'-';
        guid += static_cast<char16_t>(std::tolower(static_cast<unsigned char>(id[i])));
      }
      present = RegSetValueExW(
                    key, u"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid.c_str()),
                    static_cast<DWORD>((guid.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
    }
  }
  RegCloseKey(key);
  return present;
}

int Check() {
  namespace fs = std::filesystem;
  const fs::path& root = win32::machine::Root();
  std::printf("machine root: %s\n", root.c_str());
  std::printf("boot: %llu\n", static_cast<unsigned long long>(win32::machine::BootGeneration()));
  bool ok = true;
  std::string missing;
  for (const char* folder :
       {"drive_c", "drive_c/Windows/System32", "drive_c/ProgramData", "objects"}) {
    bool present = fs::is_directory(root / folder);
    ok = ok && present;
    if (!present) missing += std::string(missing.empty() ? "" : ", ") + folder;
    std::printf("%-28s %s\n", folder, present ? "ok" : "missing");
  }
  // The machine's profile list and SYSTEM's shell folders, as a new machine has them.
  if (::geteuid() == 0) {
    bool seeded = win32::userenv::SeedMachine() == 0 && win32::userenv::SeedAccount(0) == 0;
    ok = ok && seeded;
    if (!seeded) missing += std::string(missing.empty() ? "" : ", ") + "profiles not written";
    std::printf("%-28s %s\n", "profiles", seeded ? "ok" : "failed");
    // Each known account's hive, in a folder only it may write, before any account acts.
    bool hives = win32::registry::PrepareProfileHives() == 0;
    ok = ok && hives;
    std::printf("%-28s %s\n", "user hives", hives ? "ok" : "failed");
    // Not a condition of a ready machine: without a machine id the product names its device
    // "UNKNOWN-DEVICE".
    std::printf("%-28s %s\n", "machine guid", SeedMachineGuid() ? "ok" : "missing");
    // What the system says of itself (product name, the hardware's maker and model), and the
    // event logs' folder, before any account writes a log.
    bool described = win32::system::SeedSystemDescription() == 0;
    int logs = win32::machine::OpenOwnedFolder("eventlog", 01777);
    bool eventlog = logs >= 0;
    if (eventlog) ::close(logs);
    // The product's folder below the machine's ProgramData (which every account may write to):
    // root's before any other account can make it, so that the services' data folders in it
    // are theirs alone. One that another account made (even again and again while this runs) is
    // moved aside whole, never taken over with what it holds.
    int product = win32::machine::OpenOwnedFolder(kProductFolder, 0755);
    bool productFolder = product >= 0;
    if (productFolder) ::close(product);
    ok = ok && described && eventlog && productFolder;
    std::printf("%-28s %s\n", "system description", described ? "ok" : "failed");
    std::printf("%-28s %s\n", "event logs", eventlog ? "ok" : "failed");
    std::printf("%-28s %s\n", "product folder", productFolder ? "ok" : "failed");
    // The name servers a DHCP client would have given each connected adapter. Not a condition
    // of a ready machine: the firewall then knows no DNS servers.
    std::printf("%-28s %s\n", "name servers",
                win32::network::SeedNameServers() == ERROR_SUCCESS ? "ok" : "failed");
  }
  std::printf("%s\n", ok ? "machine ready" : "machine incomplete");
  if (!ok)
    std::fprintf(stderr, "machine: check: the machine root %s is incomplete (%s)\n", root.c_str(),
                 missing.c_str());
  return ok ? 0 : 1;
}

// One block per adapter, in the order and with the texts GetAdaptersInfo gives.
int Network() {
  ULONG size = 0;
  std::string buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  while (result == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, '\0');
    result = GetAdaptersInfo(
        size == 0 ? nullptr : reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
  }
  if (result == ERROR_NO_DATA) {
    std::printf("no adapters\n");
    return 0;
  }
  if (result != ERROR_SUCCESS) {
    std::fprintf(stderr, "machine: network: the adapters cannot be listed (error %lu)\n",
                 static_cast<unsigned long>(result));
    return 1;
  }
  for (auto* adapter = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    std::printf("%s %s (index %lu)\n", adapter->AdapterName, adapter->Description,
                static_cast<unsigned long>(adapter->Index));
    for (const IP_ADDR_STRING* address = &adapter->IpAddressList; address != nullptr;
         address = address->Next)
      std::printf("  address %s mask %s\n", address->IpAddress.String, address->IpMask.String);
    std::printf("  gateway %s\n", adapter->GatewayList.IpAddress.String);
    if (adapter->DhcpEnabled != 0) std::printf("  dhcp %s\n", adapter->DhcpServer.IpAddress.String);
    if (adapter->HaveWins)
      std::printf("  wins %s %s\n", adapter->PrimaryWinsServer.IpAddress.String,
                  adapter->SecondaryWinsServer.IpAddress.String);
  }
  return 0;
}

namespace fs = std::filesystem;

// The POSIX path of a Windows path below the machine root, with the part below the root in
// *relative; empty (reported) for a path elsewhere.
fs::path BelowRoot(const std::string& windowsPath, const char* command, fs::path* relative) {
  auto posix = win32::ToPosixPath(win32::Utf8ToUtf16(windowsPath));
  const fs::path& root = win32::machine::Root();
  if (posix) {
    *relative = posix->lexically_normal().lexically_relative(root.lexically_normal());
    if (!relative->empty() && *relative->begin() != ".." && *relative != ".") return *posix;
  }
  std::fprintf(stderr, "machine: %s: %s is not a path below the machine root %s\n", command,
               windowsPath.c_str(), root.c_str());
  return {};
}

int Folders(const machine_tool::Request& request) {
  int status = 0;
  for (const std::string& path : request.paths) {
    fs::path relative;
    if (BelowRoot(path, "folder", &relative).empty()) {
      status = 1;
      continue;
    }
    int fd = win32::machine::OpenOwnedFolder(relative, request.mode);
    if (fd < 0) {
      std::fprintf(stderr, "machine: folder: %s cannot be made the machine's\n", path.c_str());
      status = 1;
      continue;
    }
    ::close(fd);
  }
  return status;
}

// The folder of a file to write, opened from the machine root one component at a time without
// following a link: each a folder of root or an administrator, the folder itself writable by no
// other account. -1 (reported) otherwise.
int OpenFileFolder(const fs::path& posix, const char* command) {
  win32::trusted::FolderOptions options;
  options.create = false;
  options.mode = 07777;  // as it is
  std::string refusal;
  int fd = win32::trusted::OpenTrustedFolder(posix.parent_path(), options, &refusal);
  if (fd < 0)
    std::fprintf(stderr, "machine: %s: the folder of %s is refused: %s\n", command, posix.c_str(),
                 refusal.empty() ? std::strerror(errno) : refusal.c_str());
  return fd;
}

// The bytes of the file `name` of the open folder, when it is a regular file of root or this
// account with one name (read without following a link or waiting); empty otherwise.
std::string ReadOwnFile(int folder, const std::string& name) {
  int fd = win32::nofollow::OpenEntry(folder, name.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (st.st_uid == 0 || st.st_uid == ::geteuid()) && st.st_size <= (16 << 20)) {
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  }
  ::close(fd);
  return bytes;
}

// Puts a new file with `bytes` and `mode` at `name` of the open folder: written whole under a
// name of its own, flushed, then renamed into place, so that whatever held the name (a link
// another account left, a file) is replaced, never followed or written into.
bool PutFile(int folder, const std::string& name, mode_t mode, const std::string& bytes,
             const fs::path& shown) {
  const std::string spare = "." + name + ".new-" + std::to_string(::getpid());
  ::unlinkat(folder, spare.c_str(), 0);
  int fd = win32::nofollow::OpenEntry(folder, spare.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  bool written = fd >= 0;
  for (size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  written = written && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (written && ::renameat(folder, spare.c_str(), folder, name.c_str()) == 0) return true;
  if (written) err = errno;
  ::unlinkat(folder, spare.c_str(), 0);
  std::fprintf(stderr, "machine: %s cannot be written: %s\n", shown.c_str(), std::strerror(err));
  return false;
}

int WriteFile(const machine_tool::Request& request, bool addLine) {
  const char* command = addLine ? "add-line" : "write";
  fs::path relative;
  fs::path posix = BelowRoot(request.paths.front(), command, &relative);
  if (posix.empty()) return 1;
  const std::string name = posix.filename().string();
  int folder = OpenFileFolder(posix, command);
  if (folder < 0) return 1;
  std::string bytes;
  if (addLine) {
    bytes = ReadOwnFile(folder, name);
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);)
      if (line == request.line) {
        ::close(folder);
        return 0;
      }
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    bytes += request.line + "\n";
  } else {
    char buffer[8192];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) bytes.append(buffer, n);
  }
  bool put = PutFile(folder, name, request.mode, bytes, posix);
  ::close(folder);
  return put ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  machine_tool::Request request;
  switch (machine_tool::ParseArguments(argc, argv, &problem, &request)) {
    case machine_tool::Command::kHelp:
      return Help();
    case machine_tool::Command::kBad:
      return tools::BadUsage("machine", problem);
    case machine_tool::Command::kCheck:
      return Check();
    case machine_tool::Command::kRestarts:
      for (const auto& r : win32::privilege::ListRestarts()) {
        std::printf("%s\t%u\t0x%08X\t%llu\n", r.account.c_str(), static_cast<unsigned>(r.session),
                    static_cast<unsigned>(r.reason), static_cast<unsigned long long>(r.boot));
      }
      return 0;
    case machine_tool::Command::kRestart:
      win32::machine::Restart();
      std::printf("boot: %llu\n",
                  static_cast<unsigned long long>(win32::machine::BootGeneration()));
      return 0;
    case machine_tool::Command::kNetwork:
      return Network();
    case machine_tool::Command::kFolder:
      return Folders(request);
    case machine_tool::Command::kWrite:
      return WriteFile(request, false);
    case machine_tool::Command::kAddLine:
      return WriteFile(request, true);
    case machine_tool::Command::kRoot:
      std::printf("%s\n", win32::machine::Root().c_str());
      return 0;
  }
  return 0;
}
