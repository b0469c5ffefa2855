/*
 * Converts text between UTF-8 and UTF-16 with the Win32 conversion calls, and pairs enumerators
 * with the numbers or strings that represent them. Both conversions ask for the size first and
 * convert second, and throw std::runtime_error on failure. The mapping tables are built on the
 * first call and live until the program ends, so the returned references stay valid.
 */
#include <limits>
#include <stdexcept>

#include "norv/quarantine/quarantine_records.h"
#include "norv/quarantine/wide_text.h"
#include "win32/text.h"

namespace norv::json_structs {

std::string toUtf8(const std::u16string& text) {
  // Win32 treats a length of 0 as an error, so empty text has to return before the size query.
  if (text.empty()) return std::string();
  // The API takes an int length; without this check the cast could turn a huge size negative, and
  // -1 means "read up to a terminator".
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF16 to UTF8");
  const int length = static_cast<int>(text.size());
  // A null buffer of size 0 only asks for the byte count. The explicit length keeps a terminator
  // out of it: one unit u"é" needs 2.
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0)
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF16 to UTF8");
  std::string result(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), needed, nullptr,
                          nullptr) != needed)
    throw std::runtime_error("Cannot convert string from UTF16 to UTF8");
  return result;
}

std::u16string toUtf16(const std::string& text) {
  if (text.empty()) return std::u16string();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF8 to UTF16");
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0)
    throw std::runtime_error("Cannot get buffer size needed for conversion from UTF8 to UTF16");
  // The size counts UTF-16 units, not characters: a 4-byte UTF-8 sequence becomes a surrogate
  // pair, so it needs 2.
  std::u16string result(static_cast<size_t>(needed), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), needed) != needed)
    throw std::runtime_error("Cannot convert string from UTF8 to UTF16");
  return result;
}

namespace quarantine_item {

const std::vector<std::pair<Type, int64_t>>& TypeMapper::table() {
  static const std::vector<std::pair<Type, int64_t>> kTable = {{Type::Unknown, 0},
                                                               {Type::File, 1},
                                                               {Type::Mime, 2},
                                                               {Type::Spyware, 3},
                                                               {Type::SystemVirus, 4}};
  return kTable;
}

const std::vector<std::pair<InfType, std::string>>& InfTypeMapper::table() {
  static const std::vector<std::pair<InfType, std::string>> kTable = {
      {InfType::None, ""},
      {InfType::Virus, "virus"},
      {InfType::System, "system"},
      {InfType::Spyware, "spyware"},
      {InfType::Riskware, "riskware"}};
  return kTable;
}

}  // namespace quarantine_item

namespace quarantine_request {

// Nothing pairs with 0 here, while the item table above gives 0 to Unknown.
const std::vector<std::pair<Type, int64_t>>& TypeMapper::table() {
  static const std::vector<std::pair<Type, int64_t>> kTable = {
      {Type::ContentUpdate, 1}, {Type::Restore, 2}, {Type::Delete, 3}};
  return kTable;
}

}  // namespace quarantine_request

}  // namespace norv::json_structs
