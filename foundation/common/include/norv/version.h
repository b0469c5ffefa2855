// Version: a four-part version number (major.minor.build.revision, each unsigned 32-bit) with
// parsing and comparison. A value type; not thread-safe for concurrent writes to one object.
#pragma once

#include <cstdint>
#include <string>

class Version {
 public:
  Version(uint32_t major = 0, uint32_t minor = 0, uint32_t build = 0, uint32_t revision = 0)
      : major_(major), minor_(minor), build_(build), revision_(revision) {}

  // Parses up to four '.'-separated unsigned decimal numbers of 32 bits each; missing parts are 0
  // ("5" is 5.0.0.0). Each part may start with white space and a sign, as the C runtime's
  // string-to-unsigned conversion allows. False, with the version unchanged, for more than four
  // parts, an empty part, a part not starting with a number, characters after a number, or a
  // number above 4294967295.
  bool Parse(const std::u16string& text);
  // The same for UTF-8 text.
  bool Parse(const std::string& text);

  bool operator==(const Version& other) const;
  bool operator!=(const Version& other) const { return !(*this == other); }
  // Major, minor, build, revision in that order; the first that differs decides.
  bool operator>(const Version& other) const;

  // Callers set 0 to compare major.minor.build only.
  void SetRevision(uint32_t revision) { revision_ = revision; }

  uint32_t Major() const { return major_; }
  uint32_t Minor() const { return minor_; }
  uint32_t Build() const { return build_; }
  uint32_t Revision() const { return revision_; }

 private:
  uint32_t major_;
  uint32_t minor_;
  uint32_t build_;
  uint32_t revision_;
};
