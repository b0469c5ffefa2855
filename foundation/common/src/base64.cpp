/*
 * Converts bytes to padded Base64 text and back. Both directions share one alphabet string, from
 * which the reverse table is built at compile time. Decoding first validates the whole text, then
 * looks characters up without further checks; the URL variant is rewritten to the standard
 * alphabet, padded and sent down the same path. Rejected input gives an empty result, just as
 * empty input does.
 */
#include "norv/base64.h"

#include <array>

#include "norv/string.h"

namespace NorvString {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet position of every byte, -1 for bytes outside the alphabet (0x80 and above included).
constexpr std::array<int8_t, 256> MakeInverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kInverse = MakeInverse();

int Position(char c) { return kInverse[static_cast<unsigned char>(c)]; }
bool InAlphabet(char c) { return Position(c) >= 0; }

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t length) {
  std::string out;
  if (data == nullptr || length == 0) return out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  size_t rest = length - i;
  // Left-over bits are filled up with zeros on the right: the single byte 0x4D splits into 19 and
  // 16, giving "TQ==".
  if (rest == 2) {
    out += kAlphabet[data[i] >> 2];
    out += kAlphabet[((data[i] & 0x03) << 4) | (data[i + 1] >> 4)];
    out += kAlphabet[(data[i + 1] & 0x0F) << 2];
    out += '=';
  } else if (rest == 1) {
    out += kAlphabet[data[i] >> 2];
    out += kAlphabet[(data[i] & 0x03) << 4];
    out += "==";
  }
  return out;
}

std::u16string Base64EncodeText(const std::u16string& text) {
  std::string bytes = WideToAnsi(text);
  std::string encoded = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return AnsiToWide(encoded);
}

bool IsValidBase64(const std::string& text, int& padding) {
  padding = 0;
  size_t n = text.size();
  if (n == 0 || n % 4 != 0) return false;
  // The last two characters are checked separately below, since '=' may stand only there; "A=BC"
  // fails in this loop.
  for (size_t i = 0; i + 2 < n; ++i) {
    if (!InAlphabet(text[i])) return false;
  }
  char a = text[n - 2];
  char b = text[n - 1];
  if (InAlphabet(a) && InAlphabet(b)) {
    padding = 0;
  } else if (InAlphabet(a) && b == '=') {
    padding = 1;
  } else if (a == '=' && b == '=') {
    padding = 2;
  } else {
    return false;
  }
  return true;
}

std::vector<uint8_t> Base64Decode(const std::string& text) {
  std::vector<uint8_t> out;
  int padding = 0;
  // Must come before any lookup: Position returns -1 for a foreign character, which would corrupt
  // the shifted groups.
  if (!IsValidBase64(text, padding)) return out;
  size_t groups = text.size() / 4;
  out.reserve(groups * 3);
  for (size_t g = 0; g < groups; ++g) {
    const char* p = text.data() + g * 4;
    bool last = g + 1 == groups;
    if (last && padding == 2) {
      // The low four bits of the second character are dropped unchecked, so "TR==" decodes to the
      // same byte as "TQ==".
      out.push_back(static_cast<uint8_t>((Position(p[0]) << 2) | (Position(p[1]) >> 4)));
    } else if (last && padding == 1) {
      uint32_t v = (uint32_t(Position(p[0])) << 18) | (uint32_t(Position(p[1])) << 12) |
                   (uint32_t(Position(p[2])) << 6);
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      uint32_t v = (uint32_t(Position(p[0])) << 18) | (uint32_t(Position(p[1])) << 12) |
                   (uint32_t(Position(p[2])) << 6) | uint32_t(Position(p[3]));
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return out;
}

std::string Base64UrlDecode(const std::string& text) {
  std::string standard = text;
  for (auto& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // One character beyond a full group carries 6 bits, too few for a byte, so it is rejected. Text
  // that is already padded has remainder 0 and passes unchanged.
  switch (standard.size() % 4) {
    case 1:
      return {};
    case 2:
      standard += "==";
      break;
    case 3:
      standard += '=';
      break;
    default:
      break;
  }
  std::vector<uint8_t> bytes = Base64Decode(standard);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace NorvString
