// A process's processor time as the scheduler counts it: the sum of its threads' run time (the
// first field of /proc/<pid>/task/<tid>/schedstat), in nanoseconds. Threads that ended are no
// longer counted, so a difference over an interval is right for processes whose threads live
// through it.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline int64_t ProcessorNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  int64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (file == nullptr) continue;
    long long ns = 0;
    if (std::fscanf(file, "%lld", &ns) == 1) total += ns;
    std::fclose(file);
  }
  ::closedir(dir);
  return total;
}

}  // namespace bench
