// Fuzz target of the common settings plug-in's outside texts: the same bytes are read as a
// stored proxy address, as the update client's package list and as the management server's proxy
// list. None of it may throw or crash; a parsed proxy holds no empty host and no port above
// 65535, and a refused proxy list holds no hosts. Built with libFuzzer (TOLM_FUZZ); the tests
// replay the seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data_readers.h"
#include "norv/string.h"
#include "proxy_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto url = cadrel::ParseProxyUrl(text)) {
    if (url->host.empty() || url->port > 65535) std::abort();
  }
  const cadrel::ProxyDisplay display = cadrel::FormatProxyForDisplay(NorvString::Utf8ToWide(text));
  if (display.port < 0 || display.port > 65535) std::abort();
  cadrel::IsAcceptableProxyAddress(NorvString::Utf8ToWide(text));
  const cadrel::PackageList packages = cadrel::ReadPackages(text);
  if (!packages.parsed && !packages.elements.empty()) std::abort();
  const cadrel::ProxyHosts hosts = cadrel::ReadProxyHosts(text);
  if (!hosts.error.empty() && !hosts.hosts.empty()) std::abort();
  cadrel::JoinHosts(hosts.hosts);
  return 0;
}
