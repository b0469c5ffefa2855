/*
 * Opens the library's log once per process and carries strings across the C boundary. Incoming
 * text becomes C++ strings, with null read as empty; outgoing text becomes a malloc block that the
 * caller later gives back. Guarded calls EnsureLog before an export's body and LogEscaped when an
 * exception gets past it.
 */
#include "export_support.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "norv/logging/log.h"
#include "norv/string.h"

namespace keltra {
namespace {

std::once_flag g_logOnce;

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

void EnsureLog() {
  // Banners at debug level, the file opened at the first line that passes.
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Zendra", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

void LogEscaped(const char16_t* function) {
  // Called from the catch block of the noexcept Guarded, where a second exception would end the
  // process.
  try {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Unexpected failure", function);
  } catch (...) {
  }
}

std::u16string WideOf(const char16_t* text) {
  if (text == nullptr) return {};
  return std::u16string(text, WideLength(text));
}

std::string Utf8Of(const char16_t* text) {
  if (text == nullptr || text[0] == 0) return {};
  return NorvString::WideToUtf8(WideOf(text));
}

char16_t* NewWide(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  // Copies by length, so a NUL inside the text doesn't cut the block short, though a reader that
  // stops at the first NUL sees less.
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return copy;
}

char* NewUtf8(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

char16_t* CopyWide(const char16_t* text) {
  return text == nullptr ? nullptr : NewWide(WideOf(text));
}

char* CopyUtf8(const char* text) { return text == nullptr ? nullptr : NewUtf8(text); }

}  // namespace keltra
