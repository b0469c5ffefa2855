// The machine's own facts: settings of <root>/machine/system, the computer name, domain
// membership and the host's address list.
#include "win32/system.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "win32/machine.h"
#include "win32/utf.h"

namespace win32::system {

// Answers questions about the machine from a file of name=value lines, with the host's own name
// and resolver as fallbacks. The computer name, the domain and the address list all go through
// Setting, which reads the file anew on each call, so an edit counts from the next call on. The
// socket functions keep their startup count and last error per thread, and gethostbyname reports
// its failures through that error.
std::optional<std::string> Setting(const std::string& name) {
  std::ifstream in(machine::Root() / "machine/system");
  std::string line;
  std::optional<std::string> value;
  while (std::getline(in, line)) {
    // Accepts files with CRLF line ends, whose carriage return would otherwise become part of the
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    // The text before the first '=' must equal the name exactly. Spaces are not trimmed, so
    // "domain =x" does not set "domain".
    if (eq == std::string::npos || line.compare(0, eq, name) != 0 || eq != name.size()) continue;
    // May be empty: "domain=" yields an empty string, not nullopt.
    value = line.substr(eq + 1);  // the last line of a name wins
  }
  return value;
}

}  // namespace win32::system

namespace {

std::string HostName() {
  // One byte less is offered to gethostname, so a cut-off name still ends in a zero.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::u16string NetBiosName() {
  std::string name;
  if (auto configured = win32::system::Setting("computer_name")) {
    name = *configured;
  } else {
    name = HostName();
    // Only the host name is cut at its first dot, "web1.example.org" to "web1"; a configured name
    // is kept whole.
    name = name.substr(0, name.find('.'));
  }
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (auto& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return win32::Utf8ToUtf16(name);
}

thread_local int tlsLastSocketError = 0;
thread_local int tlsStartups = 0;

}  // namespace

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  // A null buffer is accepted with a size of 0, which lets a caller ask for the needed length.
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string name = NetBiosName();
  if (name.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  // For "WEB1" a size of 4 fails and comes back as 5, counting the terminator; on success the size
  // is 4, without it.
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer,
                                     PNETSETUP_JOIN_STATUS bufferType) {
  if (nameBuffer == nullptr || bufferType == nullptr) return ERROR_INVALID_PARAMETER;
  // Only the local machine can be asked, as a null or empty server.
  if (server != nullptr && *server != 0) return ERROR_NOT_SUPPORTED;
  auto domain = win32::system::Setting("domain");
  bool joined = domain && !domain->empty();
  std::u16string name = joined ? win32::Utf8ToUtf16(*domain) : u"WORKGROUP";
  // Allocated with malloc because the caller hands it to NetApiBufferFree, which calls free.
  auto* copy = static_cast<char16_t*>(std::malloc((name.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *nameBuffer = copy;
  *bufferType = joined ? NetSetupDomainName : NetSetupWorkgroupName;
  return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = 0x0202;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  // The low byte is the major version: 0x0202 passes, 0x0101 is refused. A refused call has filled
  // data but is not counted.
  if ((versionRequested & 0xFF) < 2) return WSAVERNOTSUPPORTED;
  ++tlsStartups;
  return 0;
}

int WSACleanup() {
  // Each cleanup undoes one successful WSAStartup of this thread.
  if (tlsStartups == 0) {
    tlsLastSocketError = WSANOTINITIALISED;
    return -1;
  }
  --tlsStartups;
  return 0;
}

int WSAGetLastError() { return tlsLastSocketError; }
void WSASetLastError(int error) { tlsLastSocketError = error; }

namespace {

// The per-thread answer of a lookup from the machine root's address list.
struct HostAnswer {
  // Points into the other members, so it is valid only while they stay unchanged.
  hostent entry{};
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char*> list;
  char* aliases[1] = {nullptr};
};

hostent* AnswerFromSetting(const char* name, const std::string& setting) {
  // The result belongs to the thread and lasts until its next answer from the setting.
  thread_local HostAnswer answer;
  answer = HostAnswer();
  answer.name = name;
  std::istringstream words(setting);
  std::string word;
  while (words >> word) {
    in_addr address{};
    // Words that are not IPv4 addresses are skipped.
    if (::inet_pton(AF_INET, word.c_str(), &address) == 1) answer.addresses.push_back(address);
  }
  if (answer.addresses.empty()) {
    tlsLastSocketError = WSAHOST_NOT_FOUND;
    return nullptr;
  }
  // Pointers are taken only once all addresses are in, since a growing vector would move them.
  for (auto& address : answer.addresses) answer.list.push_back(reinterpret_cast<char*>(&address));
  answer.list.push_back(nullptr);
  answer.entry.h_name = answer.name.data();
  answer.entry.h_aliases = answer.aliases;
  answer.entry.h_addrtype = AF_INET;
  answer.entry.h_length = sizeof(in_addr);
  answer.entry.h_addr_list = answer.list.data();
  return &answer.entry;
}

}  // namespace

extern "C" hostent* gethostbyname(const char* name) {
  // Only the machine's full host name, in any letter case, is answered from the setting. Without
  // the setting the lookup goes on to the system's resolver; a setting with no usable address
  // fails instead.
  if (name != nullptr && ::strcasecmp(name, HostName().c_str()) == 0) {
    if (auto setting = win32::system::Setting("host_addresses"))
      return AnswerFromSetting(name, *setting);
  }
  using Lookup = hostent* (*)(const char*);
  // This function hides the C library's one of the same name; RTLD_NEXT finds that next
  // definition, where a plain call would recurse.
  static auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "gethostbyname"));
  if (next == nullptr) {
    tlsLastSocketError = WSAHOST_NOT_FOUND;
    return nullptr;
  }
  hostent* result = next(name);
  if (result == nullptr) tlsLastSocketError = WSAHOST_NOT_FOUND;
  return result;
}
