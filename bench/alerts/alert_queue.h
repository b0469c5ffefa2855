// The pending-alert queue that the alert benchmarks store for the plug-ins to take: one document
// of `count` alerts whose ids are unique to `batch`, so that each batch is new to its reader.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

inline std::string AlertQueue(int batch, int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    char id[96];
    std::snprintf(id, sizeof id, "\"alert_%d%06d_0123456789abcdef0123456789abcdef\"", batch + 1, i);
    text += id;
    text += R"(:{"alertData":{"i":1},"alertType":"bench.alert","clientDate":1700000000123})";
  }
  return text + "}";
}

}  // namespace bench
