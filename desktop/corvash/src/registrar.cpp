/*
 * Turns a registration script, a small text of nested registry keys and values held as a module
 * resource, into registry writes or removals. The text is first parsed completely into a tree of
 * roots, keys and values, with %NAME% replacements filled in, and then the tree is walked
 * recursively against the registry. Because parsing ends before the walk begins, a malformed
 * script changes nothing. A registry error in the walk stops it at once, and the steps already
 * done stay done. The same tree serves both directions, with each key's removal mode deciding what
 * may be deleted.
 */
#include "registrar.h"

#include <cctype>

#include "win32/module.h"
#include "win32/resource.h"
#include "win32/utf.h"

namespace corvash {
namespace {

constexpr size_t kMaxScript = 1 << 20;
// Bounds the parser's recursion, and with it the depth of the tree that Register and Unregister
// recurse over. A key directly under a root has its body at depth 1, so bodies nest up to depth 31
// and one at 32 is refused.
constexpr int kMaxDepth = 32;

// A recursive-descent parser with a single cursor, at_. It keeps a view of the text and a
// reference to the replacements, so both must outlive it. The first failure ends the whole parse,
// and reason_ carries its message up to Parse.
class Parser {
 public:
  Parser(std::string_view text,
         const std::vector<std::pair<std::u16string, std::u16string>>& replacements)
      : text_(text), replacements_(replacements) {}

  std::optional<Script> Parse(std::string* error) {
    Script script;
    // Blank text is a valid script with no roots, and one text may hold several root blocks one
    // after another.
    while (SkipSpace(), at_ < text_.size()) {
      ScriptRoot root;
      std::string name;
      if (!Word(&name) || (root.root = RootOf(name)) == nullptr) return Fail(error, "no root key");
      if (!Expect('{') || !Keys(&root.keys, 0)) return Fail(error, reason_);
      script.roots.push_back(std::move(root));
    }
    return script;
  }

 private:
  // The offset is where the cursor stopped, which may be past the faulty word: the text "HKXX"
  // gives "no root key at offset 4", as the word was read before it was looked up.
  std::optional<Script> Fail(std::string* error, const std::string& why) {
    if (error != nullptr)
      *error =
          (why.empty() ? std::string("bad script") : why) + " at offset " + std::to_string(at_);
    return std::nullopt;
  }

  static HKEY RootOf(std::string name) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "HKCR" || name == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
    if (name == "HKLM" || name == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
    if (name == "HKCU" || name == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
    if (name == "HKU" || name == "HKEY_USERS") return HKEY_USERS;
    return nullptr;
  }

  void SkipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }

  bool Expect(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    reason_ = std::string("expected '") + c + "'";
    return false;
  }

  // Tests for an optional character without consuming it or setting reason_, unlike Expect, so a
  // "no" here is not an error.
  bool Peek(char c) {
    SkipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }

  // Braces and backslashes belong to words so that a path ending in a GUID in braces reads as one
  // name. It follows that a bare name needs a space before its opening brace: "Key{" is read as
  // one word.
  static bool WordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == '{' || c == '}' || c == '\\' || c == '%' || c == '$';
  }

  // A bare word, or a quoted text with '' for a quote. Braces count as word characters only
  // inside a word that does not start with one alone ("{GUID}" is a word, "{" is not).
  bool Word(std::string* out) {
    SkipSpace();
    out->clear();
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '\'') {
      ++at_;
      while (true) {
        if (at_ >= text_.size()) {
          reason_ = "unterminated text";
          return false;
        }
        char c = text_[at_++];
        if (c == '\'') {
          // A doubled quote stands for one and the text goes on; a single quote ends it. So
          // 'it''s' yields it's, and '' alone yields an empty text.
          if (at_ < text_.size() && text_[at_] == '\'') {
            out->push_back('\'');
            ++at_;
            continue;
          }
          return true;
        }
        out->push_back(c);
      }
    }
    if (text_[at_] == '{' || text_[at_] == '}') {
      // A brace alone is structure; a word in braces is a name.
      size_t end = at_ + 1;
      while (end < text_.size() && WordChar(text_[end]) && text_[end] != '{') ++end;
      // The cursor has not moved yet, so a refused brace is still there for the caller. "{" before
      // a space gives a length of 1 and is refused; "{1-2}" gives 5 and ends in a brace, so it is
      // a name.
      if (text_[at_] == '}' || end - at_ < 2 || text_[end - 1] != '}') return false;
      *out = std::string(text_.substr(at_, end - at_));
      at_ = end;
      return true;
    }
    while (at_ < text_.size() && WordChar(text_[at_])) out->push_back(text_[at_++]);
    // A bare word needs at least one character, whereas a quoted one may be empty; callers that
    // need a name check for that themselves.
    return !out->empty();
  }

  // Copies the text and swaps each %NAME% for its value: with MODULE set to C:\a.dll, "%MODULE%,1"
  // becomes "C:\a.dll,1". "%%" gives one percent sign. Inserted values are not scanned again, so a
  // percent sign in the module's path stays as it is. Names match with letter case, and an unknown
  // one fails the parse.
  bool Replace(const std::string& raw, std::u16string* out) {
    // Names and texts reach the registry as NUL-terminated strings, which an embedded NUL would
    // cut short.
    if (raw.find('\0') != std::string::npos) {
      reason_ = "NUL in a name or text";
      return false;
    }
    std::u16string text = win32::Utf8ToUtf16(raw);
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != u'%') {
        out->push_back(text[i]);
        continue;
      }
      size_t end = text.find(u'%', i + 1);
      if (end == std::u16string::npos) {
        reason_ = "unterminated replacement";
        return false;
      }
      std::u16string name = text.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out->push_back(u'%');
      } else {
        bool known = false;
        for (const auto& [key, value] : replacements_)
          if (key == name) {
            *out += value;
            known = true;
            break;
          }
        if (!known) {
          reason_ = "unknown replacement";
          return false;
        }
      }
      i = end;
    }
    return true;
  }

  // "= s 'text'" or "= d 'number'" after a name.
  bool Assignment(ScriptValue* value) {
    if (!Expect('=')) return false;
    std::string kind, raw;
    if (!Word(&kind) || (kind != "s" && kind != "d")) {
      reason_ = "expected s or d";
      return false;
    }
    if (!Word(&raw)) {
      reason_ = "expected a value";
      return false;
    }
    if (kind == "s") {
      value->type = REG_SZ;
      return Replace(raw, &value->text);
    }
    value->type = REG_DWORD;
    // Ten digits are enough for the largest DWORD, 4294967295, and few enough that the 64-bit sum
    // below cannot overflow. The later range check then refuses values such as 4294967296.
    if (raw.empty() || raw.size() > 10) {
      reason_ = "bad number";
      return false;
    }
    uint64_t number = 0;
    for (char c : raw) {
      if (c < '0' || c > '9') {
        reason_ = "bad number";
        return false;
      }
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > 0xFFFFFFFFu) {
      reason_ = "bad number";
      return false;
    }
    value->number = static_cast<DWORD>(number);
    return true;
  }

  // The keys of a root up to its closing brace (consumed); no values at this level.
  bool Keys(std::vector<ScriptKey>* keys, int depth) {
    while (true) {
      if (Peek('}')) {
        ++at_;
        return true;
      }
      // The word is read just to detect a stray "val" or the end of the text. The cursor then goes
      // back, so that OneKey sees the whole entry, including a leading NoRemove or ForceRemove.
      size_t mark = at_;
      std::string word;
      if (!Word(&word)) {
        // Word leaves a reason of its own for an unterminated text; that more exact message is
        // kept.
        if (reason_.empty()) reason_ = at_ >= text_.size() ? "unexpected end" : "expected a key";
        return false;
      }
      if (word == "val") {
        reason_ = "value outside a key";
        return false;
      }
      at_ = mark;
      if (!OneKey(keys, depth)) return false;
    }
  }

  // The body of a key: its values and subkeys, up to the closing brace (consumed).
  bool Body(ScriptKey* key, int depth) {
    if (depth >= kMaxDepth) {
      reason_ = "too deep";
      return false;
    }
    while (true) {
      if (Peek('}')) {
        ++at_;
        return true;
      }
      size_t mark = at_;
      std::string word;
      if (!Word(&word)) {
        if (reason_.empty()) reason_ = at_ >= text_.size() ? "unexpected end" : "expected a key";
        return false;
      }
      if (word == "val") {
        ScriptValue value;
        std::string name;
        // A "val" entry must have a name. A key's default value is written with "=" after the
        // key's name instead.
        if (!Word(&name) || !Replace(name, &value.name) || value.name.empty() ||
            !Assignment(&value)) {
          if (reason_.empty()) reason_ = "bad value";
          return false;
        }
        key->values.push_back(std::move(value));
        continue;
      }
      at_ = mark;
      std::vector<ScriptKey> one;
      if (!OneKey(&one, depth)) return false;
      for (auto& child : one) key->children.push_back(std::move(child));
    }
  }

  // Reads one key: an optional removal word, the name, an optional default value and an optional
  // body, as in ForceRemove Abc = s 'Text' { val Num = d '1' }. The key is appended once all of it
  // has parsed.
  bool OneKey(std::vector<ScriptKey>* out, int depth) {
    std::string word;
    ScriptKey key;
    if (!Word(&word)) {
      if (reason_.empty()) reason_ = "expected a key";
      return false;
    }
    // Word drops the quotes, so these two words act as removal modes even when quoted, and cannot
    // be used as plain key names.
    if (word == "NoRemove" || word == "ForceRemove") {
      key.removal =
          word == "NoRemove" ? ScriptKey::Removal::kNoRemove : ScriptKey::Removal::kForceRemove;
      if (!Word(&word)) {
        reason_ = "expected a key name";
        return false;
      }
    }
    if (!Replace(word, &key.name) || key.name.empty()) {
      if (reason_.empty()) reason_ = "empty key name";
      return false;
    }
    if (Peek('=')) {
      // The value's name stays empty, which SetValue takes as the key's default value.
      ScriptValue value;
      if (!Assignment(&value)) return false;
      key.values.push_back(std::move(value));
    }
    if (Peek('{')) {
      ++at_;
      if (!Body(&key, depth + 1)) return false;
    }
    out->push_back(std::move(key));
    return true;
  }

  std::string_view text_;
  const std::vector<std::pair<std::u16string, std::u16string>>& replacements_;
  size_t at_ = 0;
  std::string reason_;
};

// Registry functions return their error code directly, so it is converted from the result and not
// from GetLastError.
HRESULT FromStatus(LSTATUS status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT SetValue(HKEY key, const ScriptValue& value) {
  const char16_t* name = value.name.empty() ? nullptr : value.name.c_str();
  if (value.type == REG_DWORD)
    return FromStatus(RegSetValueExW(key, name, 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&value.number),
                                     sizeof value.number));
  // The size is in bytes and includes the terminating NUL, as REG_SZ requires: "abc" is stored as
  // (3 + 1) * 2 = 8 bytes.
  return FromStatus(RegSetValueExW(key, name, 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.text.c_str()),
                                   static_cast<DWORD>((value.text.size() + 1) * 2)));
}

bool Gone(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// Creates the key, or opens it if it exists, then writes its values and then its subkeys. A
// ForceRemove key is first deleted with everything under it, so nothing of an earlier registration
// remains. The other two modes make no difference here.
HRESULT Register(HKEY parent, const ScriptKey& key, REGSAM view) {
  if (key.removal == ScriptKey::Removal::kForceRemove) {
    HKEY doomed = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS | view, &doomed);
    if (status == ERROR_SUCCESS) {
      // With no subkey named, this empties the opened key but leaves the key itself, which is why
      // a separate delete through the parent follows. That delete needs the same view, or it would
      // look in the other half of the registry.
      status = RegDeleteTreeW(doomed, nullptr);
      RegCloseKey(doomed);
      if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(parent, key.name.c_str(), view, 0);
    }
    if (status != ERROR_SUCCESS && !Gone(status)) return FromStatus(status);
  }
  HKEY created = nullptr;
  LSTATUS status = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view,
                                   nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) return FromStatus(status);
  HRESULT hr = S_OK;
  for (const auto& value : key.values)
    if (FAILED(hr = SetValue(created, value))) break;
  if (SUCCEEDED(hr))
    for (const auto& child : key.children)
      if (FAILED(hr = Register(created, child, view))) break;
  RegCloseKey(created);
  return hr;
}

// Undoes a key from the leaves up, so that a parent can become empty before it is tested. A key
// already absent counts as success, which lets unregistration be repeated.
HRESULT Unregister(HKEY parent, const ScriptKey& key, REGSAM view) {
  HKEY opened = nullptr;
  LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS | view, &opened);
  if (Gone(status)) return S_OK;
  if (status != ERROR_SUCCESS) return FromStatus(status);
  HRESULT hr = S_OK;
  // The whole tree goes, including subkeys the script does not mention, so the script's children
  // need no walk.
  if (key.removal == ScriptKey::Removal::kForceRemove) {
    status = RegDeleteTreeW(opened, nullptr);
    RegCloseKey(opened);
    if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(parent, key.name.c_str(), view, 0);
    return Gone(status) ? S_OK : FromStatus(status);
  }
  for (const auto& child : key.children)
    if (FAILED(hr = Unregister(opened, child, view))) break;
  DWORD subkeys = 0, values = 0;
  // Counted after the children are gone and while the handle is still open. If the query fails,
  // the key is treated as not empty and stays.
  bool empty = RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                &values, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
               subkeys == 0 && values == 0;
  RegCloseKey(opened);
  // A plain key may be shared with other software, so it is deleted only when no subkey or value
  // is left in it. A NoRemove key stays even when empty.
  if (SUCCEEDED(hr) && key.removal == ScriptKey::Removal::kPlain && empty) {
    status = RegDeleteKeyExW(parent, key.name.c_str(), view, 0);
    if (status != ERROR_SUCCESS && !Gone(status)) hr = FromStatus(status);
  }
  return hr;
}

}  // namespace

std::optional<Script> ParseScript(
    std::string_view text,
    const std::vector<std::pair<std::u16string, std::u16string>>& replacements,
    std::string* error) {
  if (text.size() > kMaxScript) {
    if (error != nullptr) *error = "script too long";
    return std::nullopt;
  }
  // A text resource may start with the UTF-8 byte-order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Offsets in error messages count from after the byte-order mark, if there was one.
  return Parser(text, replacements).Parse(error);
}

HRESULT RunScript(const Script& script, bool registering, REGSAM view) {
  for (const auto& root : script.roots)
    for (const auto& key : root.keys) {
      HRESULT hr = registering ? Register(root.root, key, view) : Unregister(root.root, key, view);
      if (FAILED(hr)) return hr;
    }
  return S_OK;
}

HRESULT RunModuleScript(HMODULE module, int resourceId, bool registering, REGSAM view) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(resourceId), u"REGISTRY");
  if (resource == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(module, resource);
  // The bytes belong to the loaded module and are not freed here. They need no terminator, as the
  // length comes from SizeofResource.
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  DWORD size = SizeofResource(module, resource);
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  std::u16string path(260, u'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    // A truncated path returns the full buffer size, so a smaller length means the path is
    // complete. Otherwise the buffer doubles from 260 up to 33280, the first size past the 32768
    // limit, and a path that does not fit there is an error.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    path.resize(path.size() * 2);
  }
  std::string error;
  auto script = ParseScript(std::string_view(static_cast<const char*>(bytes), size),
                            {{u"MODULE", path}}, &error);
  // Every parse failure becomes this one code, and the registry has not been touched at this
  // point.
  if (!script) return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
  return RunScript(*script, registering, view);
}

}  // namespace corvash
