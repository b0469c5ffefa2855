// deskshell: the desktop shell as far as its in-process extensions need one, in the 32-bit
// registry view. It registers and removes an extension's module as the system's registration
// tool does, asks the registered icon overlays about paths as the shell does when it shows them,
// and frees the extension modules that say they may unload. Commands may be chained with "+" to
// run in one process, one after the other.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "win32/com.h"
#include "win32/guid.h"
#include "win32/menu.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/shellext.h"
#include "win32/system.h"
#include "win32/utf.h"

namespace {

// Runs a chain of commands in one process, so that a module loaded by one command is still there
// for the next. main selects the 32-bit registry view and starts COM before splitting the
// arguments at "+", since the handlers are found through the registry and created through COM. The
// overlay and menu commands list registered classes, create each one, put their questions and
// print every HRESULT, dropping their references so that a later "unload" can free the module. An
// extension's failing answer is output, not an error; only registration failures and wrong command
// lines change the exit code.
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
    "  menu [--defaultonly] [--raw FILE] PATH...\n"
    "                       gives every context-menu handler registered under the shellex\\\n"
    "                       ContextMenuHandlers keys of AllFilesystemObjects, Directory and Drive "
    "a\n"
    "                       data object of the paths (with --raw, the file's bytes as its file\n"
    "                       list), asks QueryContextMenu and prints the items, with their "
    "bitmaps'\n"
    "                       sizes\n"
    "  invoke PATH... (--verb TEXT | --offset N) [--unicode]\n"
    "                       as menu, then InvokeCommand with the verb or the command offset (the\n"
    "                       wide verb of the extended record with --unicode)\n"
    "  verb [--command N] [--capacity N] [--unicode] PATH...\n"
    "                       as menu, then GetCommandString of the command (default 0) as\n"
    "                       GCS_VERBA, or GCS_VERBW with --unicode, into N characters (default "
    "64)\n"
    "  unload               asks DllCanUnloadNow of the loaded extension modules and frees those\n"
    "                       that may unload\n"
    "Commands chained with \"+\" run in one process, in order.\n"
    "Output: one line per answer, \"<what> 0x<HRESULT> <details>\".\n"
    "Exit codes: 0 every command ran (the answers say what the extensions did); 1 a module that\n"
    "does not load, has no such export or failed its registration; 2 a wrong command line.\n";

// The cast to unsigned prints failure codes, which are negative, as their usual eight digits:
// E_INVALIDARG becomes "0x80070057".
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Utf8(const std::u16string& text) { return win32::Utf16ToUtf8(text); }

// Loads the module, calls one export and frees the module again on every path after a successful
// load. Returns 0, or 1 when the load, the lookup or the export itself fails.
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
  // GetProcAddress returns a generic function pointer; the cast goes through void (*)() on its way
  // to the real signature.
  auto entry =
      reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
  if (entry == nullptr) {
    std::fprintf(stderr, "deskshell: %s has no %s\n", path.c_str(), exportName);
    FreeLibrary(module);
    return 1;
  }
  HRESULT hr = entry();
  // The answer goes to stdout whether or not it is a failure; the text on stderr is additional.
  std::printf("%s %s\n", exportName, Hex(hr).c_str());
  FreeLibrary(module);
  // FAILED looks at the sign only, so S_FALSE counts as success.
  if (FAILED(hr)) {
    std::fprintf(stderr, "deskshell: %s of %s failed with %s\n", exportName, path.c_str(),
                 Hex(hr).c_str());
    return 1;
  }
  return 0;
}

// An overlay's subkey name and its class as text. The text stays empty when the subkey has no
// default string value, and Overlays then reports it as not a class identifier.
struct Identifier {
  std::u16string name;
  std::u16string clsid;
};

// Lists the registered overlays in enumeration order. A missing key gives an empty list, so
// "overlays" prints nothing and still exits with 0.
std::vector<Identifier> OverlayIdentifiers() {
  std::vector<Identifier> found;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShellIconOverlayIdentifiersKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return found;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    // Set anew for each key, because RegEnumKeyExW overwrites it with the length of the name. Key
    // names have at most 255 characters, so 256 leaves room for the terminator.
    DWORD chars = 256;
    if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    char16_t value[128] = {};
    DWORD size = sizeof value;
    Identifier identifier{std::u16string(name, chars), {}};
    // Reads the default value of the subkey `name`; only a REG_SZ is accepted.
    if (RegGetValueW(key, name, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
      identifier.clsid = value;
    found.push_back(identifier);
  }
  RegCloseKey(key);
  return found;
}

// Reads the options first, so a bad capacity returns 2 before any overlay is created. An overlay
// that cannot be created is reported and skipped, and the others are still asked.
int Overlays(const std::vector<std::string>& args) {
  int capacity = 260;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--capacity" && i + 1 < args.size()) {
      char* end = nullptr;
      long value = std::strtol(args[++i].c_str(), &end, 10);
      // Rejects text without digits ("x"), text with a remainder ("12a") and values outside 0 to
      // 32768.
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
    // One character more than the overlay is told of, all zero, so the text ends even if the
    // overlay fills the whole capacity: with --capacity 4 the buffer holds 5.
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
    // Stays -1 in the output if the overlay does not set it.
    int priority = -1;
    hr = overlay->GetPriority(&priority);
    std::printf("priority %s %d\n", Hex(hr).c_str(), priority);
    for (const auto& path : paths) {
      std::u16string wide = win32::Utf8ToUtf16(path);
      // S_OK means the path is marked and S_FALSE that it is not; both are successes, so the code
      // is printed as it is.
      hr = overlay->IsMemberOf(wide.c_str(), 0);
      std::printf("member %s %s\n", Hex(hr).c_str(), path.c_str());
    }
    // Gives up the reference from CoCreateInstance; while it is held, the module has a live object
    // and should refuse to unload.
    overlay->Release();
  }
  return 0;
}

// Collects the classes under the three kinds of object, in the order first found. A kind without a
// key is passed over.
std::vector<CLSID> MenuHandlers() {
  std::vector<CLSID> found;
  for (const char16_t* kind : {u"AllFilesystemObjects", u"Directory", u"Drive"}) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(kind) + u"\\shellex\\ContextMenuHandlers";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      continue;
    for (DWORD index = 0;; ++index) {
      char16_t name[256];
      DWORD chars = 256;
      if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      // A handler's key is named by its class, or holds the class as its default value.
      auto clsid = win32::GuidFromText(std::u16string(name, chars));
      if (!clsid) {
        char16_t value[128] = {};
        DWORD size = sizeof value;
        if (RegGetValueW(key, name, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS)
          clsid = win32::GuidFromText(value);
      }
      // A handler is often registered for several kinds; it is kept once, so that it is asked
      // once.
      if (clsid && std::find(found.begin(), found.end(), *clsid) == found.end())
        found.push_back(*clsid);
    }
    RegCloseKey(key);
  }
  return found;
}

// The parsed arguments of "menu", "invoke" and "verb". An empty `raw` means the data object is
// made from `paths`.
struct MenuOptions {
  bool defaultOnly = false;
  std::string raw;
  std::string verb;
  // -1 stands for "not given", since 0 is the valid offset of the first command.
  long offset = -1;
  bool unicode = false;
  long command = 0;
  long capacity = 64;
  std::vector<std::string> paths;
};

// Gives a size such as "16x16", or "none" for a null handle or one that GetObjectW cannot
// describe.
std::string BitmapSize(HBITMAP bitmap) {
  BITMAP info{};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) return "none";
  return std::to_string(info.bmWidth) + "x" + std::to_string(info.bmHeight);
}

// Prints the items by position, not by identifier, because separators have to appear in their
// places too.
void PrintMenu(HMENU menu) {
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    char16_t text[1024] = {};
    MENUITEMINFOW item{};
    // GetMenuItemInfoW needs the structure's size, and the text buffer with its length in
    // characters, set before each call.
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_CHECKMARKS | MIIM_STATE;
    item.dwTypeData = text;
    item.cch = 1024;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &item)) continue;
    if (item.fType & MFT_SEPARATOR)
      std::printf("separator\n");
    else
      std::printf("item id=%u text=%s bitmap=%s\n", item.wID, Utf8(text).c_str(),
                  BitmapSize(item.hbmpUnchecked).c_str());
  }
}

// Runs `what` ("menu", "invoke" or "verb") against every registered context-menu handler.
int Menus(const std::string& what, const MenuOptions& options) {
  std::vector<std::u16string> paths;
  for (const auto& path : options.paths) paths.push_back(win32::Utf8ToUtf16(path));
  for (const CLSID& clsid : MenuHandlers()) {
    std::printf("handler %s\n", Utf8(win32::GuidToText(clsid)).c_str());
    void* object = nullptr;
    // Asked for as IShellExtInit, because a handler must receive its data object before it is
    // asked for a menu.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, &object);
    if (FAILED(hr) || object == nullptr) {
      std::printf("create %s\n", Hex(hr).c_str());
      continue;
    }
    auto* init = static_cast<IShellExtInit*>(object);
    IDataObject* data = nullptr;
    if (!options.raw.empty()) {
      std::ifstream in(options.raw, std::ios::binary);
      std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      data = win32::shell::CreateRawDataObject(bytes);
    } else {
      data = win32::shell::CreateFileListDataObject(paths);
    }
    hr = init->Initialize(nullptr, data, nullptr);
    // Drops the creator's reference at once; a handler that needs the data later has to hold its
    // own.
    data->Release();
    std::printf("initialize %s\n", Hex(hr).c_str());
    void* menuObject = nullptr;
    // Not a context menu: only the first reference exists yet, so that is all there is to release.
    if (FAILED(init->QueryInterface(IID_IContextMenu, &menuObject))) {
      init->Release();
      continue;
    }
    auto* contextMenu = static_cast<IContextMenu*>(menuObject);
    HMENU menu = CreatePopupMenu();
    // Identifiers start at 1 while commands are addressed by offset from it, so an item printed
    // with id=3 is invoked with --offset 2.
    constexpr UINT kFirst = 1;
    hr = contextMenu->QueryContextMenu(menu, 0, kFirst, 0x7FFF,
                                       options.defaultOnly ? CMF_DEFAULTONLY : CMF_NORMAL);
    std::printf("query %s\n", Hex(hr).c_str());
    PrintMenu(menu);
    if (what == "invoke") {
      CMINVOKECOMMANDINFOEX info{};
      // The size tells the handler which record it gets. Without --unicode it is the short one,
      // although the memory behind it is the extended one.
      info.cbSize = options.unicode ? kCmInvokeCommandInfoExSize : kCmInvokeCommandInfoSize;
      std::u16string wide = win32::Utf8ToUtf16(options.verb);
      if (options.offset >= 0) {
        // A verb pointer whose high part is zero is read as a command offset. MenuCommand limits
        // the offset to 65535, so it fits the low word.
        info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(options.offset));
        info.lpVerbW = reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(options.offset));
      } else {
        // With --unicode the narrow verb is left empty, so only a handler that reads the wide
        // field sees the verb.
        info.lpVerb = options.unicode ? "" : options.verb.c_str();
        info.lpVerbW = wide.c_str();
      }
      if (options.unicode) info.fMask |= CMIC_MASK_UNICODE;
      hr = contextMenu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info));
      std::printf("invoke %s\n", Hex(hr).c_str());
    } else if (what == "verb") {
      // Zero-filled and one element larger than announced, so the result is terminated in either
      // width; the narrow answer uses the same memory as bytes.
      std::vector<char16_t> buffer(static_cast<size_t>(options.capacity) + 1, u'\0');
      hr = contextMenu->GetCommandString(
          static_cast<UINT_PTR>(options.command), options.unicode ? GCS_VERBW : GCS_VERBA, nullptr,
          reinterpret_cast<LPSTR>(buffer.data()), static_cast<UINT>(options.capacity));
      std::string text = options.unicode ? Utf8(buffer.data())
                                         : std::string(reinterpret_cast<char*>(buffer.data()));
      std::printf("verb %s %s\n", Hex(hr).c_str(), text.c_str());
    }
    DestroyMenu(menu);
    // Two references were taken on the handler, one by CoCreateInstance and one by QueryInterface,
    // and both are returned.
    contextMenu->Release();
    init->Release();
  }
  return 0;
}

// Turns the arguments into MenuOptions and runs Menus. Returns 2 without a message on bad
// arguments; main prints that message.
int MenuCommand(const std::string& what, const std::vector<std::string>& args) {
  MenuOptions options;
  // Accepts whole decimal numbers from 0 to 1000000 and leaves *out alone otherwise, so an offset
  // of -1 cannot be entered.
  auto number = [](const std::string& text, long* out) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0 || value < 0 || value > 1000000) return false;
    *out = value;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value, or belongs to another command, matches none of its own
    // branches and ends in the "--" branch, which refuses it.
    bool more = i + 1 < args.size();
    if (a == "--defaultonly") {
      options.defaultOnly = true;
    } else if (a == "--unicode") {
      options.unicode = true;
    } else if (a == "--raw" && more) {
      options.raw = args[++i];
    } else if (a == "--verb" && more && what == "invoke") {
      options.verb = args[++i];
    } else if (a == "--offset" && more && what == "invoke") {
      if (!number(args[++i], &options.offset) || options.offset > 65535) return 2;
    } else if (a == "--command" && more && what == "verb") {
      if (!number(args[++i], &options.command)) return 2;
    } else if (a == "--capacity" && more && what == "verb") {
      if (!number(args[++i], &options.capacity)) return 2;
    } else if (a.rfind("--", 0) == 0) {
      return 2;
    } else {
      options.paths.push_back(a);
    }
  }
  // Exactly one of verb and offset must be given: both absent compares true with true, both
  // present false with false, and either way the answer is 2.
  if (what == "invoke" && options.verb.empty() == (options.offset < 0)) return 2;
  return Menus(what, options);
}

// COM asks each module it loaded for DllCanUnloadNow. Run alone there is nothing to free, so this
// is useful after "+".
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
  // Starts with one empty command, and each "+" opens another. A trailing "+" thus leaves an empty
  // command, which ends the run with 2 after the earlier ones have run.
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
    } else if (command[0] == "menu" || command[0] == "invoke" || command[0] == "verb") {
      code = MenuCommand(command[0], rest);
      // Overlays explains its own errors, but MenuCommand does not, so the message is printed
      // here.
      if (code == 2) {
        std::fprintf(stderr, "deskshell: bad arguments of '%s'\n%s", command[0].c_str(), kUsage);
        return 2;
      }
    } else if (command[0] == "unload" && rest.empty()) {
      code = Unload();
    } else {
      std::fprintf(stderr, "deskshell: unknown command '%s'\n%s", command[0].c_str(), kUsage);
      return 2;
    }
    // Puts the finished command's answers out before the next one runs more extension code in this
    // process.
    std::fflush(stdout);
    if (code == 2) return 2;
    // A failed registration does not stop the chain; the 1 is kept and returned at the end even if
    // later commands succeed.
    if (code != 0) result = code;
  }
  CoUninitialize();
  return result;
}
