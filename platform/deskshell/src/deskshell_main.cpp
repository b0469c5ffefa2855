// deskshell: the desktop shell as far as its in-process extensions need one, in the 32-bit
// registry view. It registers and removes an extension's module as the system's registration
// tool does, asks the registered icon overlays about paths as the shell does when it shows them,
// and frees the extension modules that say they may unload. Commands may be chained with "+" to
// run in one process, one after the other.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32/com.h"
#include "win32/guid.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/shellext.h"
#include "win32/utf.h"

namespace {

const char kUsage[] =
    "Usage: deskshell COMMAND [ARGUMENTS] [+ COMMAND [ARGUMENTS]]...\n"
    "Plays the desktop shell for its in-process extensions (32-bit registry view).\n"
    "Commands:\n"
    "  register MODULE      loads the module and runs its DllRegisterServer\n"
    "  unregister MODULE    loads the module and runs its DllUnregisterServer\n"
    "  overlays [--capacity N] PATH...\n"
    "                       creates every icon overlay registered under HKLM\\"
    "Software\\Microsoft\\\n"
    "                       Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers "
    "through\n"
    "                       its class, asks GetOverlayInfo (a buffer of N characters, default\n"
    "                       260) and GetPriority once and IsMemberOf for each path, and prints\n"
    "                       the answers\n"
    "  unload               asks DllCanUnloadNow of the loaded extension modules and frees those\n"
    "                       that may unload\n"
    "Commands chained with \"+\" run in one process, in order.\n"
    "Output: one line per answer, \"<what> 0x<HRESULT> <details>\".\n"
    "Exit codes: 0 every command ran (the answers say what the extensions did); 1 a module that\n"
    "does not load, has no such export or failed its registration; 2 a wrong command line.\n";

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Utf8(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

int Register(const std::string& path, bool registering) {
  const char* exportName = registering ? "DllRegisterServer" : "DllUnregisterServer";
  std::u16string wide = win32::Utf8ToUtf16(path);
  HMODULE module = LoadLibraryW(wide.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "deskshell: cannot load %s (error %lu)\n", path.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  using Entry = HRESULT (*)();
  auto entry =
      reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
  if (entry == nullptr) {
    std::fprintf(stderr, "deskshell: %s has no %s\n", path.c_str(), exportName);
    FreeLibrary(module);
    return 1;
  }
  HRESULT hr = entry();
  std::printf("%s %s\n", exportName, Hex(hr).c_str());
  FreeLibrary(module);
  if (FAILED(hr)) {
    std::fprintf(stderr, "deskshell: %s of %s failed with %s\n", exportName, path.c_str(),
                 Hex(hr).c_str());
    return 1;
  }
  return 0;
}

struct Identifier {
  std::u16string name;
  std::u16string clsid;
};

std::vector<Identifier> OverlayIdentifiers() {
  std::vector<Identifier> found;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShellIconOverlayIdentifiersKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return found;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    char16_t value[128] = {};
    DWORD size = sizeof value;
    Identifier identifier{std::u16string(name, chars), {}};
    if (RegGetValueW(key, name, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
      identifier.clsid = value;
    found.push_back(identifier);
  }
  RegCloseKey(key);
  return found;
}

int Overlays(const std::vector<std::string>& args) {
  int capacity = 260;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--capacity" && i + 1 < args.size()) {
      char* end = nullptr;
      long value = std::strtol(args[++i].c_str(), &end, 10);
      if (end == args[i].c_str() || *end != 0 || value < 0 || value > 32768) {
        std::fprintf(stderr, "deskshell: bad capacity '%s'\n", args[i].c_str());
        return 2;
      }
      capacity = static_cast<int>(value);
    } else {
      paths.push_back(args[i]);
    }
  }
  for (const auto& identifier : OverlayIdentifiers()) {
    std::printf("overlay %s %s\n", Utf8(identifier.name).c_str(), Utf8(identifier.clsid).c_str());
    auto parsed = win32::GuidFromText(identifier.clsid);
    if (!parsed) {
      std::printf("create 0x%08X not a class identifier\n",
                  static_cast<unsigned>(REGDB_E_CLASSNOTREG));
      continue;
    }
    CLSID clsid = *parsed;
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IShellIconOverlayIdentifier, &object);
    if (FAILED(hr) || object == nullptr) {
      std::printf("create %s\n", Hex(hr).c_str());
      continue;
    }
    auto* overlay = static_cast<IShellIconOverlayIdentifier*>(object);
    std::u16string file(static_cast<size_t>(capacity) + 1, u'\0');
    int index = 0;
    DWORD flags = 0;
    hr = overlay->GetOverlayInfo(file.data(), capacity, &index, &flags);
    if (SUCCEEDED(hr))
      std::printf("info %s file=%s index=%d flags=%lu\n", Hex(hr).c_str(),
                  Utf8(std::u16string(file.c_str())).c_str(), index,
                  static_cast<unsigned long>(flags));
    else
      std::printf("info %s\n", Hex(hr).c_str());
    int priority = -1;
    hr = overlay->GetPriority(&priority);
    std::printf("priority %s %d\n", Hex(hr).c_str(), priority);
    for (const auto& path : paths) {
      std::u16string wide = win32::Utf8ToUtf16(path);
      hr = overlay->IsMemberOf(wide.c_str(), 0);
      std::printf("member %s %s\n", Hex(hr).c_str(), path.c_str());
    }
    overlay->Release();
  }
  return 0;
}

int Unload() {
  CoFreeUnusedLibraries();
  std::printf("unload done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  win32::registry::SetProcessView(win32::registry::View::k32);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::vector<std::vector<std::string>> commands(1);
  for (const auto& arg : args) {
    if (arg == "+")
      commands.emplace_back();
    else
      commands.back().push_back(arg);
  }
  int result = 0;
  for (const auto& command : commands) {
    if (command.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    std::vector<std::string> rest(command.begin() + 1, command.end());
    int code = 0;
    if ((command[0] == "register" || command[0] == "unregister") && rest.size() == 1) {
      code = Register(rest[0], command[0] == "register");
    } else if (command[0] == "overlays") {
      code = Overlays(rest);
    } else if (command[0] == "unload" && rest.empty()) {
      code = Unload();
    } else {
      std::fprintf(stderr, "deskshell: unknown command '%s'\n%s", command[0].c_str(), kUsage);
      return 2;
    }
    std::fflush(stdout);
    if (code == 2) return 2;
    if (code != 0) result = code;
  }
  CoUninitialize();
  return result;
}
