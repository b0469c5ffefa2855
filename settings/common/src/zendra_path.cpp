/*
 * Turns dotted text into a list of segments, each a member name or an array index, and follows
 * that list through a JSON tree to read, write or erase a place. Parsing fills the list through
 * AppendSegment; lookups then go one segment at a time through Step, which yields null where a
 * place does not exist. Of the path methods, SetAt alone creates what is missing. The free
 * functions at the end edit JSON values directly, without a path.
 */
#include "zendra/zendra_path.h"

#include <stdexcept>

namespace zendra {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Integers, unsigned integers and floating values are all numbers to a settings path.
bool SameKind(const nlohmann::json& a, const nlohmann::json& b) {
  // nlohmann::json stores 1 and 2.5 under different types, so comparing type() alone would refuse
  // to replace one with the other.
  if (a.is_number() && b.is_number()) return true;
  return a.type() == b.type();
}

}  // namespace

// The first character decides the kind: a digit commits the whole segment to being an index, so
// "1a" is rejected rather than read as a name. The segment is stored only after every check has
// passed.
bool ZendraPath::AppendSegment(std::string_view text) {
  if (text.empty()) return false;
  Segment segment;
  if (IsAsciiDigit(text[0])) {
    uint64_t value = 0;
    for (char c : text) {
      if (!IsAsciiDigit(c)) return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // Stop before the value could overflow; leading zeros keep it small and are allowed.
      if (value > kMaxPathIndex) return false;
    }
    segment.kind = Segment::kIndex;
    segment.index = static_cast<uint32_t>(value);
  } else {
    if (!IsAsciiLetter(text[0])) return false;
    for (char c : text)
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-') return false;
    segment.kind = Segment::kName;
    segment.name.assign(text);
  }
  segments_.push_back(std::move(segment));
  return true;
}

bool ZendraPath::Parse(std::string_view text) {
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // For "a." the last part starts at text.size(), which substr accepts and returns as empty.
    // AppendSegment rejects empty parts, which also covers ".a" and "a..b".
    if (!AppendSegment(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

ZendraPath ZendraPath::FromText(std::string_view text) {
  ZendraPath path;
  if (!path.Parse(text)) throw std::invalid_argument("Invalid ZENDRA path");
  return path;
}

bool ZendraPath::Walk(ZendraPathWalker& walker) const {
  for (const Segment& segment : segments_) {
    // Asked before each step but not after the last one, so an empty path succeeds without
    // consulting the walker.
    if (!walker.IsValid()) return false;
    bool stepped = segment.kind == Segment::kIndex ? walker.OnIndex(segment.index)
                                                   : walker.OnName(segment.name);
    if (!stepped) return false;
  }
  return true;
}

bool ZendraPath::StartsWith(const ZendraPath& prefix) const {
  if (prefix.segments_.size() > segments_.size()) return false;
  for (size_t i = 0; i < prefix.segments_.size(); ++i)
    if (!(segments_[i] == prefix.segments_[i])) return false;
  return true;
}

ZendraPath ZendraPath::SubPath(size_t first, size_t count) const {
  ZendraPath sub;
  // The count is compared with what has been copied, not added to first, so a very large count
  // cannot wrap. A first past the end gives an empty path.
  for (size_t i = first; i < segments_.size() && sub.segments_.size() < count; ++i)
    sub.segments_.push_back(segments_[i]);
  return sub;
}

std::string ZendraPath::ToString() const {
  std::string text;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i != 0) text.push_back('.');
    if (segments_[i].kind == Segment::kIndex)
      text += std::to_string(segments_[i].index);
    else
      text += segments_[i].name;
  }
  return text;
}

nlohmann::json* ZendraPath::Step(const Segment& segment, nlohmann::json& node) {
  return const_cast<nlohmann::json*>(Step(segment, static_cast<const nlohmann::json&>(node)));
}

const nlohmann::json* ZendraPath::Step(const Segment& segment, const nlohmann::json& node) {
  if (segment.kind == Segment::kIndex) {
    if (!node.is_array() || segment.index >= node.size()) return nullptr;
    return &node[segment.index];
  }
  if (!node.is_object()) return nullptr;
  auto member = node.find(segment.name);
  return member == node.end() ? nullptr : &*member;
}

nlohmann::json* ZendraPath::Get(nlohmann::json& root) const {
  return const_cast<nlohmann::json*>(Get(static_cast<const nlohmann::json&>(root)));
}

const nlohmann::json* ZendraPath::Get(const nlohmann::json& root) const {
  const nlohmann::json* node = &root;
  for (const Segment& segment : segments_) {
    node = Step(segment, *node);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Walks to the target, adding named members on the way, and replaces what is there if the kinds
// allow it. The mismatch flag is cleared at the start and set only when a value of another kind is
// in the way, which is how SetValueAt tells 11 from 12.
bool ZendraPath::SetAt(nlohmann::json& root, const nlohmann::json& value, bool* mismatch) const {
  bool ignored = false;
  bool& typeMismatch = mismatch != nullptr ? *mismatch : ignored;
  typeMismatch = false;
  nlohmann::json* node = &root;
  for (const Segment& segment : segments_) {
    nlohmann::json* next = Step(segment, *node);
    if (next == nullptr) {
      // Arrays are not extended: an index without an element fails here, and so does a name
      // applied to an array, both without a mismatch.
      if (segment.kind != Segment::kName || node->is_array()) return false;
      if (node->is_null()) *node = nlohmann::json::object();
      if (!node->is_object()) {
        typeMismatch = true;
        return false;
      }
      // operator[] adds the member as null, which the next round turns into an object or the final
      // check accepts as replaceable. Writing 1 to a.b in {} passes through {"a":null} and
      // {"a":{"b":null}} before reaching {"a":{"b":1}}.
      next = &(*node)[segment.name];
    }
    node = next;
  }
  bool replaceable = SameKind(*node, value) || node->is_null() || value.is_null() ||
                     (node->is_object() && node->empty());
  if (!replaceable) {
    typeMismatch = true;
    return false;
  }
  *node = value;
  return true;
}

int32_t ZendraPath::SetValueAt(nlohmann::json& root, const ZendraPath& path,
                               const nlohmann::json& value) {
  if (!root.is_object()) return 2;
  bool mismatch = false;
  if (path.SetAt(root, value, &mismatch)) return 0;
  return mismatch ? 11 : 12;
}

bool ZendraPath::Erase(nlohmann::json& root) const {
  // Keeps size() - 1 below from wrapping around, and means that the root itself cannot be erased.
  if (segments_.empty()) return false;
  nlohmann::json* parent = SubPath(0, segments_.size() - 1).Get(root);
  if (parent == nullptr) return false;
  const Segment& last = segments_.back();
  if (last.kind == Segment::kName) {
    if (!parent->is_object()) return false;
    return parent->erase(last.name) == 1;
  }
  if (!parent->is_array() || last.index >= parent->size()) return false;
  parent->erase(parent->begin() + last.index);
  return true;
}

// Values already in target win, even a null or one of another kind. Only where both sides hold an
// object does the merge go deeper.
void MergeMissing(nlohmann::json& target, const nlohmann::json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (auto member = source.begin(); member != source.end(); ++member) {
    auto existing = target.find(member.key());
    if (existing == target.end())
      target[member.key()] = member.value();
    else if (existing->is_object() && member.value().is_object())
      MergeMissing(*existing, member.value());
  }
}

// A null value becomes an array first. False means either that the text is already present or that
// the value is of some other kind.
bool AddUniqueString(nlohmann::json& array, const std::string& text) {
  if (array.is_null()) array = nlohmann::json::array();
  if (!array.is_array()) return false;
  for (const nlohmann::json& element : array)
    if (element.is_string() && element.get_ref<const std::string&>() == text) return false;
  array.push_back(text);
  return true;
}

bool RemoveString(nlohmann::json& container, const std::string& text) {
  if (container.is_array()) {
    for (auto element = container.begin(); element != container.end(); ++element)
      if (element->is_string() && element->get_ref<const std::string&>() == text) {
        // Erasing invalidates the loop's iterator, so the function must return at once; a second
        // equal string would stay.
        container.erase(element);
        return true;
      }
  } else if (container.is_object()) {
    for (auto member = container.begin(); member != container.end(); ++member)
      if (member->is_string() && member->get_ref<const std::string&>() == text) {
        container.erase(member);
        return true;
      }
  }
  return false;
}

}  // namespace zendra
