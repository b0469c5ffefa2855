/*
 * Reads a whole file into memory and hands it out as bytes or UTF-8 text. ReadFile strips a
 * leading byte order mark and sets little-endian UTF-16 content aside as code units, which are
 * converted only when GetData or GetText first asks. Each ReadFile discards the previous result,
 * and a failed one leaves the data empty and an error code for GetLastError.
 */
#include "norv/file_reader.h"

#include <cstdint>

#include "norv/string.h"
#include "win32/file.h"

namespace {

// Closes a file handle on every path out of a read.
class ScopedFile {
 public:
  explicit ScopedFile(HANDLE handle) : handle_(handle) {}
  ~ScopedFile() {
    if (valid()) CloseHandle(handle_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

struct NorvFileReader::State {
  std::string data;
  std::u16string wideText;
  bool wide = false;
  DWORD lastError = ERROR_SUCCESS;
};

NorvFileReader::NorvFileReader() : state_(std::make_unique<State>()) {}
NorvFileReader::~NorvFileReader() = default;
// Moving leaves the source with a null state_, so methods check for it or recreate it.
NorvFileReader::NorvFileReader(NorvFileReader&&) noexcept = default;
NorvFileReader& NorvFileReader::operator=(NorvFileReader&&) noexcept = default;

bool NorvFileReader::ReadFile(const std::u16string& path, size_t maximumSize) {
  if (!state_) state_ = std::make_unique<State>();  // a moved-from reader reads again
  State& s = *state_;
  s.data.clear();
  s.wideText.clear();
  s.wide = false;
  s.lastError = ERROR_SUCCESS;

  ScopedFile file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    s.lastError = ::GetLastError();
    return false;
  }

  LARGE_INTEGER size{};
  // The limit is inclusive, and a failed size query reports the same error as an oversized file.
  // The UINT32_MAX bound keeps the cast to DWORD below lossless.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > UINT32_MAX ||
      static_cast<uint64_t>(size.QuadPart) > maximumSize) {
    s.lastError = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }

  DWORD length = static_cast<DWORD>(size.QuadPart);
  s.data.resize(length);
  DWORD read = 0;
  if (length != 0 && !::ReadFile(file.get(), s.data.data(), length, &read, nullptr)) {
    s.lastError = ::GetLastError();
    s.data.clear();
    return false;
  }
  // The file may have shrunk since its size was taken; without this the tail would be zero bytes.
  s.data.resize(read);

  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data.data());
  if (s.data.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    // FF FE 41 00 42 00 43 is 7 bytes, giving (7 - 2) / 2 = 2 units, "AB".
    size_t units = (s.data.size() - 2) / 2;  // an odd last byte is dropped
    s.wideText.resize(units);
    for (size_t i = 0; i < units; ++i) {
      s.wideText[i] = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    }
    s.data.clear();
    s.wide = true;
  } else if (s.data.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    s.data.erase(0, 3);
  }
  return true;
}

void NorvFileReader::ConvertWideText() {
  if (!state_) state_ = std::make_unique<State>();
  State& s = *state_;
  if (!s.wide) return;
  s.data = NorvString::WideToUtf8(s.wideText);
  s.wideText.clear();
  s.wide = false;
}

// The pointer refers to the reader's own buffer, so the next ReadFile invalidates it.
const char* NorvFileReader::GetData(size_t& size) {
  ConvertWideText();
  size = state_->data.size();
  return state_->data.data();
}

void NorvFileReader::GetText(std::string& text) {
  ConvertWideText();
  text = state_->data;
}

DWORD NorvFileReader::GetLastError() const { return state_ ? state_->lastError : ERROR_SUCCESS; }
