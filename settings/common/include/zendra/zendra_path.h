// Settings paths: dotted ASCII texts such as "windows.firewall.enabled", where a segment is a name
// (a letter, then letters, digits, '_' and '-') or an array index (decimal digits, at most 99999).
// ZendraPath is the parsed form; it walks JSON trees (read, create, write, erase) and, through
// ZendraPathWalker, any other tree. The store and the client check paths with this one grammar.
// Not thread-safe: a path belongs to one thread at a time; the JSON helpers touch only the trees
// they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zendra {

constexpr uint32_t kMaxPathIndex = 99999;

class ZendraPath {
 public:
  struct Segment {
    enum Kind : int32_t { kName = 1, kIndex = 2 };
    int32_t kind = kName;
    std::string name;    // kName
    uint32_t index = 0;  // kIndex
    bool operator==(const Segment& other) const = default;
  };

  // Something that can be walked along a path (the schema is one).
  class ZendraPathWalker {
   public:
    virtual bool IsValid() = 0;
    virtual bool OnIndex(uint32_t index) = 0;
    virtual bool OnName(const std::string& name) = 0;

   protected:
    ~ZendraPathWalker() = default;
  };

  ZendraPath() = default;

  // Fills an empty path from the text; false (the path is then to be discarded) when the text is
  // not a path. The empty text is the root's path.
  bool Parse(std::string_view text);
  // Appends one segment; false appends nothing.
  bool AppendSegment(std::string_view text);
  // Parse, raising std::invalid_argument("Invalid ZENDRA path") for a text that is not a path.
  static ZendraPath FromText(std::string_view text);

  bool Walk(ZendraPathWalker& walker) const;
  bool Equals(const ZendraPath& other) const { return segments_ == other.segments_; }
  bool StartsWith(const ZendraPath& prefix) const;
  ZendraPath SubPath(size_t first, size_t count) const;
  std::string ToString() const;

  const std::vector<Segment>& segments() const { return segments_; }
  size_t size() const { return segments_.size(); }
  bool empty() const { return segments_.empty(); }

  // The node a segment leads to from `node`, or null; never creates or throws.
  static nlohmann::json* Step(const Segment& segment, nlohmann::json& node);
  static const nlohmann::json* Step(const Segment& segment, const nlohmann::json& node);
  // The node at this path below root, or null; the empty path gives the root.
  nlohmann::json* Get(nlohmann::json& root) const;
  const nlohmann::json* Get(const nlohmann::json& root) const;
  // Writes a copy of value at this path, creating missing objects (never array elements). False
  // when the target cannot be reached, or (with *mismatch set) when a node in the way or the
  // target is of another kind than the value allows.
  bool SetAt(nlohmann::json& root, const nlohmann::json& value, bool* mismatch) const;
  // SetAt as a store result: 0, 2 (root not an object), 11 (type mismatch), 12 (unreachable).
  static int32_t SetValueAt(nlohmann::json& root, const ZendraPath& path,
                            const nlohmann::json& value);
  // Removes the member or array element at this path; false when there is none (or the path is
  // empty).
  bool Erase(nlohmann::json& root) const;

 private:
  std::vector<Segment> segments_;
};

// Lays the source's members under the target's: missing members are copied in, objects on both
// sides are merged the same way, everything the target has stays. Nothing unless both are objects.
void MergeMissing(nlohmann::json& target, const nlohmann::json& source);
// Appends the text to the array unless it holds an equal string already (null becomes an array).
bool AddUniqueString(nlohmann::json& array, const std::string& text);
// Removes the first string element (array) or member value (object) equal to the text.
bool RemoveString(nlohmann::json& container, const std::string& text);

}  // namespace zendra
