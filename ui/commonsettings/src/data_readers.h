// Readers of the settings texts that the common settings pages turn into tables and lists: the
// update client's package list and the management server's proxy list. Both texts come from the
// settings store, where other components write them, so they are read as untrusted JSON: a text
// that does not parse, or an element of another form, never stops the reader. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cadrel {

// One row of the downloads table: time downloaded, title, installation status.
struct PackageRow {
  int32_t timeDownloaded = 0;
  std::u16string title;
  int32_t status = 0;
};

// What reading one package element gave: a row, or the field that could not be read (with the
// store's error code for it), or nothing to show (no download or subscription time).
struct PackageRead {
  enum Outcome {
    kRow,
    kNotObject,
    kBadTimeDownloaded,
    kBadTitle,
    kBadStatus,
    kBadTimeSubscribed,
    kLeftOut
  };
  Outcome outcome = kLeftOut;
  PackageRow row;
};

struct PackageList {
  bool parsed = false;  // false: the text is not a JSON array
  std::vector<PackageRead> elements;
};

// The elements of `windows.mossel2.packages` (UTF-8 JSON) in order. A field that is missing reads
// its default ("time_downloaded", "status" and "time_subscribed" 0, "title" empty); a field of
// another type, or a number outside 32 bits, cannot be read.
PackageList ReadPackages(const std::string& text);

struct ProxyHosts {
  std::vector<std::u16string> hosts;  // the non-empty "host" members in order
  std::string error;                  // not empty: the list was refused (the parser's message)
};

// The hosts of `windows.policy_manager.proxy_auto_selection.addresses`: a JSON array of objects
// with a string member "host". Anything else empties the list and says why.
ProxyHosts ReadProxyHosts(const std::string& text);

// The hosts joined by ", ".
std::u16string JoinHosts(const std::vector<std::u16string>& hosts);

}  // namespace cadrel
