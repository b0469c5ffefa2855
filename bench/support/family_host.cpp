/*
 * Runs a Garrow host as a child process: its libraries are mapped in the registry, it is forked
 * with its family and host numbers as arguments, and it is ended by a message on a channel named
 * after the same two numbers. EndFamilyHost therefore needs the numbers that StartFamilyHost was
 * given.
 */
#include "support/family_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "win32/path.h"

namespace bench {

void MapFamilyLibrary(int family, const std::u16string& name, const std::string& path) {
  const std::string number = std::to_string(family);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\";
    key.append(number.begin(), number.end());
    map.CreateKey(key);
    map.WriteString(key, name, win32::ToWindowsPath(path));
  }
}

// The argument strings are built before the fork, so the child has only to exec. A program that
// cannot be executed still yields a pid here; its child exits with 127.
pid_t StartFamilyHost(const std::string& garrowPath, int family, int hosterId) {
  std::string program = garrowPath;
  std::string app = "-app";
  std::string point = "-pointappfamily:" + std::to_string(family);
  std::string hoster = "-hosterid:" + std::to_string(hosterId);
  char* argv[] = {program.data(), app.data(), point.data(), hoster.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

void EndFamilyHost(pid_t pid, int family, int hosterId) {
  if (pid <= 0) return;
  // Family 7 and host 3 give "TOLMHoster_7_3_0".
  const std::string channel =
      "TOLMHoster_" + std::to_string(family) + "_" + std::to_string(hosterId) + "_0";
  HANDLE message = nullptr;
  BexloCreateMessage(&message);
  BexloSendOptions options{40, 5000, nullptr, nullptr, nullptr, 0};
  BexloSend(channel.c_str(), BEXLO_SCOPE_SERVICES, 5, nullptr, 0, message, &options);
  BexloDeleteMessage(message);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool WaitForChannel(const char* channel, unsigned scope, int timeoutMs) {
  // A steady clock keeps the limit unaffected by changes of the system time. The channel is looked
  // at before the deadline, so even a timeout of 0 gets one look.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (BexloIsServerRunning(channel, scope) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace bench
