// The policy's generation: a page the firewall service publishes in its folder, whose counter
// goes up at every committed change of the policy (and when the service begins to stop) before
// the change is answered. A process that read a rule whole may answer later reads from its copy
// for as long as the counter it saw then is unchanged, at the cost of a memory read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace winfw::generation {

std::filesystem::path PagePath();

// The service's side: the page made anew at each start (written whole, then moved into place,
// so that a page mapped from an earlier run is never taken for this one).
class Publisher {
 public:
  Publisher() = default;
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  bool Create(std::string* error);
  // Raises the counter; nothing when the page could not be made.
  void Bump();

 private:
  void* page_ = nullptr;
};

// A client's side: the page of the service whose process is `servicePid` (the peer of the
// client's connection). Only root's regular file, writable by root alone, naming that process,
// is taken; otherwise Read gives nothing and every read asks the service.
class View {
 public:
  View() = default;
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool Open(pid_t servicePid);
  void Close();
  std::optional<uint64_t> Read() const;

 private:
  const void* page_ = nullptr;
};

}  // namespace winfw::generation
