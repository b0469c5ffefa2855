// Processors, memory, screen and language of the machine, and the system description that
// `machine check` seeds into the registry.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/system.h"
#include "win32/utf.h"

namespace {

// Answers Windows-style queries about the machine from sysconf, sysinfo, settings, locale files
// and a built-in table of languages. Locale queries share one path: MachineLocaleName picks an
// "ll-CC" name, MachineLanguage looks it up in the table, and the language, LCID and
// GetLocaleInfoW calls read the entry found. SeedSystemDescription instead writes what it reads
// from the release file and the DMI folder into the registry, leaving existing values alone. The
// state kept here between calls is a locale for the calling thread and one process-wide observer
// that SetThreadLocale notifies.
struct Language {
  const char* name;  // "ll-CC"
  LANGID id;
  const char* english;
  const char* country;
};

// The languages the product ships in and their neighbours.
constexpr Language kLanguages[] = {
    {"en-US", 0x0409, "English", "United States"}, {"en-GB", 0x0809, "English", "United Kingdom"},
    {"en-AU", 0x0C09, "English", "Australia"},     {"en-CA", 0x1009, "English", "Canada"},
    {"de-DE", 0x0407, "German", "Germany"},        {"de-AT", 0x0C07, "German", "Austria"},
    {"de-CH", 0x0807, "German", "Switzerland"},    {"fr-FR", 0x040C, "French", "France"},
    {"fr-CA", 0x0C0C, "French", "Canada"},         {"fr-BE", 0x080C, "French", "Belgium"},
    {"es-ES", 0x0C0A, "Spanish", "Spain"},         {"es-MX", 0x080A, "Spanish", "Mexico"},
    {"it-IT", 0x0410, "Italian", "Italy"},         {"pt-BR", 0x0416, "Portuguese", "Brazil"},
    {"pt-PT", 0x0816, "Portuguese", "Portugal"},   {"nl-NL", 0x0413, "Dutch", "Netherlands"},
    {"nl-BE", 0x0813, "Dutch", "Belgium"},         {"sv-SE", 0x041D, "Swedish", "Sweden"},
    {"fi-FI", 0x040B, "Finnish", "Finland"},       {"da-DK", 0x0406, "Danish", "Denmark"},
    {"nb-NO", 0x0414, "Norwegian", "Norway"},      {"pl-PL", 0x0415, "Polish", "Poland"},
    {"cs-CZ", 0x0405, "Czech", "Czech Republic"},  {"hu-HU", 0x040E, "Hungarian", "Hungary"},
    {"ru-RU", 0x0419, "Russian", "Russia"},        {"tr-TR", 0x041F, "Turkish", "Turkey"},
    {"ja-JP", 0x0411, "Japanese", "Japan"},        {"ko-KR", 0x0412, "Korean", "Korea"},
    {"zh-CN", 0x0804, "Chinese", "China"},         {"zh-TW", 0x0404, "Chinese", "Taiwan"},
    {"et-EE", 0x0425, "Estonian", "Estonia"},      {"lv-LV", 0x0426, "Latvian", "Latvia"},
    {"lt-LT", 0x0427, "Lithuanian", "Lithuania"},  {"uk-UA", 0x0422, "Ukrainian", "Ukraine"},
};

// The fallback is the first table row, so reordering kLanguages changes the language used when
// nothing else matches.
const Language& DefaultLanguage() { return kLanguages[0]; }

// "de_DE.UTF-8@euro" → "de-DE"; empty for "C", "POSIX" and anything without a country.
std::string NormaliseLocale(std::string text) {
  // With neither separator present, find_first_of gives npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of(".@"));
  for (auto& c : text) {
    if (c == '_') c = '-';
  }
  // The shape check comes before the indexing below, which needs five characters. It also turns
  // away longer tags such as "zh-Hant-TW".
  if (text.size() != 5 || text[2] != '-') return {};
  // The cast to unsigned char is needed because tolower and toupper are undefined for negative
  // char values.
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  text[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
  text[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[3])));
  text[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[4])));
  return text;
}

std::string LangOfFile(const char* path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must stand at the very start of the line, so "#LANG=" and "LANGUAGE=" are passed
    // over. The first match decides, even if its value is empty.
    if (line.rfind("LANG=", 0) != 0) continue;
    std::string value = line.substr(5);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// The comparison is exact and case-sensitive, so names must have gone through NormaliseLocale
// first. The pointer returned refers to the static table and is not to be freed.
const Language* FindLanguage(const std::string& name) {
  for (const auto& language : kLanguages) {
    if (name == language.name) return &language;
  }
  return nullptr;
}

// A well-formed name may still be missing from the table: "sk-SK" passes NormaliseLocale, yet
// yields the en-US entry here.
const Language& MachineLanguage() {
  const Language* language = FindLanguage(win32::system::MachineLocaleName());
  return language != nullptr ? *language : DefaultLanguage();
}

const Language* LanguageOfLcid(LCID lcid) {
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0)
    return &MachineLanguage();
  for (const auto& language : kLanguages) {
    // The low 16 bits of an LCID are the language id and the bits above select a sort order. So
    // 0x00010407 is masked to 0x0407 and finds de-DE.
    if ((lcid & 0xFFFF) == language.id) return &language;
  }
  return nullptr;
}

// A file that cannot be opened gives an empty line, which SeedValue then skips.
std::string FileLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::string PrettyName(const std::string& osRelease) {
  std::ifstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // Quotes are removed only as a pair. The size check keeps a lone quote character from counting
    // as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Sets the value unless the key has one of that name; an empty text is left out.
LSTATUS SeedValue(const std::u16string& key, REGSAM view, const char16_t* name,
                  const std::string& text) {
  if (text.empty()) return ERROR_SUCCESS;
  win32::UniqueKey handle;
  // RegCreateKeyExW opens the key if it exists and creates it otherwise; the view flag picks the
  // 64-bit or 32-bit side of the registry.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS | view, nullptr, handle.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // With null type, data and size pointers, the query only tests whether the value exists, so an
  // existing one is kept whatever its content.
  if (RegQueryValueExW(handle.get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
    return ERROR_SUCCESS;
  std::u16string value = win32::Utf8ToUtf16(text);
  // The size is in bytes and includes the terminating null that REG_SZ data carries: "Ab" is
  // stored as (2 + 1) * 2 = 6 bytes.
  return RegSetValueExW(handle.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

}  // namespace

namespace win32::system {

std::string MachineLocaleName() {
  std::string name;
  // A configured locale excludes the files altogether: if it cannot be normalised, the result is
  // the default and not the system's own LANG.
  if (auto configured = Setting("locale")) {
    name = NormaliseLocale(*configured);
  } else {
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
      name = NormaliseLocale(LangOfFile(file));
      // The first file that gives a usable name wins; one holding "C" or no LANG line passes the
      // turn to the next.
      if (!name.empty()) break;
    }
  }
  return name.empty() ? DefaultLanguage().name : name;
}

// Stops at the first registry failure and returns its code. Running it again is harmless to values
// already written, because SeedValue leaves them as they are.
DWORD SeedSystemDescription(const std::string& osRelease, const std::string& dmiFolder) {
  const std::u16string version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::u16string information = u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";
  std::string product = PrettyName(osRelease);
  LSTATUS rc = ERROR_SUCCESS;
  // The SOFTWARE branch has separate 64-bit and 32-bit views, so the product name goes into both
  // for readers of either kind.
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    if (rc == ERROR_SUCCESS) rc = SeedValue(version, view, u"ProductName", product);
  }
  if (rc == ERROR_SUCCESS)
    rc = SeedValue(information, KEY_WOW64_64KEY, u"SystemManufacturer",
                   FileLine(dmiFolder + "/sys_vendor"));
  if (rc == ERROR_SUCCESS)
    rc = SeedValue(information, KEY_WOW64_64KEY, u"SystemProductName",
                   FileLine(dmiFolder + "/product_name"));
  return static_cast<DWORD>(rc);
}

}  // namespace win32::system

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr) return;
  // Fields not assigned below stay zero, among them the processor type on ARM64.
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
#elif defined(__aarch64__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwProcessorType = 586;
#else
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and callers may divide by the count or size arrays with it, so
  // it never falls below 1.
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  // One bit for each processor: 4 give (1 << 4) - 1 = 0xF. From 64 up the mask is all ones, as a
  // shift by the full width of the type is undefined.
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64
                                    ? ~DWORD_PTR{0}
                                    : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF);
}

void GetSystemInfo(LPSYSTEM_INFO info) { GetNativeSystemInfo(info); }

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  // The caller must fill in dwLength before the call; another size means a different structure
  // layout, and nothing is written to it.
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // sysinfo counts in blocks of mem_unit bytes. The 64-bit type makes the products below 64-bit
  // even where the counts are 32-bit.
  const DWORDLONG unit = info.mem_unit;
  status->ullTotalPhys = info.totalram * unit;
  status->ullAvailPhys = (info.freeram + info.bufferram) * unit;
  // The page file figures are RAM plus swap, not swap alone, matching the Windows meaning of
  // memory that can be committed.
  status->ullTotalPageFile = (info.totalram + info.totalswap) * unit;
  status->ullAvailPageFile = (info.freeram + info.bufferram + info.freeswap) * unit;
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  // Percentage in use: with 8 GiB in all and 2 GiB available, 100 - 25 = 75. The division
  // truncates, so the load rounds up, and a zero total is caught before it.
  status->dwMemoryLoad =
      status->ullTotalPhys == 0
          ? 0
          : static_cast<DWORD>(100 - status->ullAvailPhys * 100 / status->ullTotalPhys);
  return TRUE;
}

int GetSystemMetrics(int index) {
  int width = 1024, height = 768;
  if (auto screen = win32::system::Setting("screen")) {
    int w = 0, h = 0;
    char extra = 0;
    // The extra %c detects trailing characters: "1280x720" converts two items and is taken, while
    // "1280x720p" converts three and leaves 1024x768 in place.
    if (std::sscanf(screen->c_str(), "%dx%d%c", &w, &h, &extra) == 2 && w > 0 && h > 0 &&
        w <= 65535 && h <= 65535) {
      width = w;
      height = h;
    }
  }
  if (index == SM_CXMENUCHECK) {
    int check = 15;
    if (auto configured = win32::system::Setting("menu_check_width")) {
      int value = 0;
      char extra = 0;
      // The same trailing-character test as for the screen; values outside 1 to 256 leave the
      // width at 15.
      if (std::sscanf(configured->c_str(), "%d%c", &value, &extra) == 1 && value > 0 &&
          value <= 256)
        check = value;
    }
    return check;
  }
  switch (index) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
      return width;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
      return height;
    case SM_CMONITORS:
      return 1;
    default:
      return 0;
  }
}

LANGID GetUserDefaultUILanguage() { return MachineLanguage().id; }
LANGID GetSystemDefaultUILanguage() { return MachineLanguage().id; }
LANGID GetUserDefaultLangID() { return MachineLanguage().id; }
// The language id widens to an LCID whose sort bits are zero.
LCID GetUserDefaultLCID() { return MachineLanguage().id; }
LCID GetSystemDefaultLCID() { return MachineLanguage().id; }

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int chars) {
  const Language* language = LanguageOfLcid(locale);
  // A null buffer is accepted only together with a size of 0, which is the size query.
  if (language == nullptr || chars < 0 || (chars > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = language->name;
  std::string text;
  switch (type & 0x7FFFFFFF) {  // LOCALE_NOUSEROVERRIDE and friends are high bits
    case LOCALE_SISO639LANGNAME:
      text = name.substr(0, 2);
      break;
    case LOCALE_SISO3166CTRYNAME:
      text = name.substr(3, 2);
      break;
    case LOCALE_SNAME:
      text = name;
      break;
    case LOCALE_SENGLISHLANGUAGENAME:
      text = language->english;
      break;
    case LOCALE_SENGLISHCOUNTRYNAME:
      text = language->country;
      break;
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
  std::u16string wide = win32::Utf8ToUtf16(text);
  int needed = static_cast<int>(wide.size() + 1);
  // The size includes the terminator, so asking for the two-letter language needs 3 units.
  if (chars == 0) return needed;
  // A short buffer is left unwritten; the text is never cut.
  if (chars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, wide.c_str(), needed * sizeof(char16_t));
  return needed;
}

namespace {
// A separate flag is needed because 0 is itself a locale that SetThreadLocale accepts, so
// tlsLocale cannot mark "not set".
thread_local bool tlsLocaleSet = false;
thread_local LCID tlsLocale = 0;
std::atomic<void (*)(LCID)> g_localeObserver{nullptr};
}  // namespace

void win32::system::SetThreadLocaleObserverForTesting(void (*observer)(LCID)) {
  g_localeObserver.store(observer);
}

LCID GetThreadLocale() { return tlsLocaleSet ? tlsLocale : GetUserDefaultLCID(); }

BOOL SetThreadLocale(LCID locale) {
  // The two placeholders are stored as given and resolved by LanguageOfLcid when used.
  if (locale != LOCALE_SYSTEM_DEFAULT && locale != LOCALE_USER_DEFAULT &&
      LanguageOfLcid(locale) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tlsLocale = locale;
  tlsLocaleSet = true;
  // The pointer is loaded once, so a concurrent change to null cannot fall between the test and
  // the call. The observer runs on the calling thread after the store, and so sees the new locale
  // through GetThreadLocale.
  if (auto observer = g_localeObserver.load()) observer(locale);
  return TRUE;
}
