/*
 * Registers the firewall service with a network namespace to enforce in, and exchanges single
 * framed JSON messages with it over its Unix socket. Each request opens and closes its own
 * connection, so no state is kept between calls.
 */
#include "support/firewall_service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "install.h"
#include "nft.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "wire.h"

namespace bench {

bool RegisterFirewall(const std::string& programFolder, const std::string& ns) {
  if (winfw::install::Install(programFolder) != ERROR_SUCCESS) return false;
  HKEY key = nullptr;
  const std::u16string name = win32::Utf8ToUtf16(ns);
  // The value is written only if the key opened. Its size is in bytes and counts the terminating
  // zero: a namespace of 5 characters is stored as 12 bytes.
  bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, winfw::nft::kParametersKey, 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS &&
            RegSetValueExW(key, winfw::nft::kEnforceNamespaceValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(name.c_str()),
                           static_cast<DWORD>((name.size() + 1) * 2)) == ERROR_SUCCESS;
  if (key != nullptr) RegCloseKey(key);
  return ok;
}

nlohmann::json AskFirewall(const nlohmann::json& request) {
  const std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  nlohmann::json answer;
  std::string body;
  // Each step runs only if the one before it succeeded, so a failure leaves the answer null.
  // Parsing has exceptions turned off: a frame that is not valid JSON gives a discarded value
  // instead of throwing.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      winfw::wire::WriteFrame(fd, request.dump()) &&
      winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &body) ==
          winfw::wire::ReadResult::kFrame)
    answer = nlohmann::json::parse(body, nullptr, false);
  if (fd >= 0) ::close(fd);
  return answer;
}

}  // namespace bench
