// Base64 of NorvString: encoding of bytes and of wide text (RFC 4648 section 4, padded, no line
// breaks), strict decoding, and decoding of the URL and file-name variant (section 5, padding
// optional) that JSON Web Tokens use. Invalid text decodes to an empty result; nothing throws.
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NorvString {

// Padded Base64 of the bytes; "" when data is null or length is 0.
std::string Base64Encode(const uint8_t* data, size_t length);

// Base64 of the text's ANSI-code-page bytes, widened; characters the code page cannot hold are
// replaced before encoding. "" for an empty text.
std::u16string Base64EncodeText(const std::u16string& text);

// The strict test: a non-empty multiple of four characters from the standard alphabet, the last
// one or two of which may be '='. padding receives 0, 1 or 2 (0 when the text is rejected).
bool IsValidBase64(const std::string& text, int& padding);

// The decoded bytes, or an empty vector when IsValidBase64 rejects the text. Leftover low bits of
// the last character are ignored.
std::vector<uint8_t> Base64Decode(const std::string& text);

// Base64url ('-' and '_', padding optional) decoded to a byte string; "" for any invalid text.
std::string Base64UrlDecode(const std::string& text);

}  // namespace NorvString
