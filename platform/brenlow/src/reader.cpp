// The reader's handles: each holds one parsed customization; a handle is known by the table of
// open handles, so a released or made-up one is refused, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brenlow/customization_reader.h"
#include "customization_file.h"
#include "win32/identity.h"
#include "win32/machine.h"

// What a handle points to. The customization is filled before the handle enters the table and is
// not changed afterwards, which keeps the returned text pointers valid until the release.
struct TOLMCustomizationReader {
  brenlow::Customization customization;
};

namespace {

constexpr int kDefaultFamily = 100;

struct Handles {
  std::mutex mutex;  // guards open
  std::set<TOLMCustomizationReader*> open;
};

Handles& GetHandles() {
  static auto* handles = new Handles;  // never destroyed: handles may be released at exit
  return *handles;
}

// Compares the pointer value only and does not dereference it, so null or a made-up address is
// simply not found.
bool IsOpen(TOLMCustomizationReader* handle) {
  auto& h = GetHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.open.count(handle) != 0;
}

// A folder or file of the customization is trusted only when an administrator owns it and no
// other account can change it.
bool Trusted(const struct stat& st) {
  // 0022 selects the write bits of group and others: mode 0644 passes, while 0664 leaves 0020 and
  // is refused.
  return win32::identity::IsAdministratorUid(st.st_uid) && (st.st_mode & 0022) == 0;
}

// Opens the family's file below the drive, one component at a time, following no link and
// checking every folder from "Norvane" down. -1 with the result code in *code.
int OpenFamilyFile(int family, int* code) {
  const std::vector<std::string> folders = {"Program Files", "Norvane", "Customization"};
  int fd = ::open(win32::machine::DriveFolder('C').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < folders.size() && fd >= 0; ++i) {
    // Opening relative to the folder already held ties each check to the very folder the next step
    // starts from, even if a path is renamed meanwhile. With O_NOFOLLOW a link fails to open; that
    // ends the loop with fd at -1 and gives code 2, as a missing folder does.
    int next = ::openat(fd, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !Trusted(st))) {
      ::close(fd);
      *code = 5;
      return -1;
    }
  }
  if (fd < 0) {
    *code = 2;
    return -1;
  }
  std::string name = std::to_string(family) + ".txt";
  // O_NONBLOCK keeps the open from waiting on a FIFO that has this name; the regular-file test
  // below then refuses it.
  int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved before the close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (file < 0) {
    *code = err == ENOENT ? 2 : 5;
    return -1;
  }
  struct stat st {};
  // A link count other than 1 means the file can have another name outside the checked folders, so
  // it is refused like a file with the wrong owner or mode.
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !Trusted(st)) {
    ::close(file);
    *code = 5;
    return -1;
  }
  return file;
}

int ReadFamily(int family, std::unique_ptr<TOLMCustomizationReader>* out) {
  int code = 0;
  int fd = OpenFamilyFile(family, &code);
  // Only code 2 leads to the default family: a file refused with 5 is reported and not hidden
  // behind the default texts.
  if (fd < 0 && code == 2 && family != kDefaultFamily) fd = OpenFamilyFile(kDefaultFamily, &code);
  if (fd < 0) return code;
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    // Reading stops less than one buffer past the limit; the parser then refuses the text for its
    // size, so the caller gets 11.
    if (text.size() > brenlow::kMaxFileBytes) break;
  }
  ::close(fd);
  if (n < 0) return 5;
  std::string error;
  auto customization = brenlow::ParseCustomization(text, &error);
  if (!customization) return 11;
  auto reader = std::make_unique<TOLMCustomizationReader>();
  reader->customization = std::move(*customization);
  *out = std::move(reader);
  return 0;
}

}  // namespace

void TOLMCustomizationReader_InitializeDelayLoading(void) {}

int TOLMCustomizationReader_Initialize(int family, TOLMCustomizationReaderHandle* handle) {
  if (handle == nullptr) return 87;
  *handle = nullptr;
  if (family < 1) return 87;
  try {
    std::unique_ptr<TOLMCustomizationReader> reader;
    int code = ReadFamily(family, &reader);
    if (code != 0) return code;
    auto& h = GetHandles();
    std::lock_guard<std::mutex> lock(h.mutex);
    *handle = reader.get();
    h.open.insert(reader.release());
    return 0;
  } catch (const std::bad_alloc&) {
    return 8;
  }
}

const char16_t* TOLMCustomizationReader_GetString(TOLMCustomizationReaderHandle handle,
                                                  const char16_t* section, const char16_t* key) {
  if (section == nullptr || key == nullptr || !IsOpen(handle)) return nullptr;
  const auto& sections = handle->customization.sections;
  auto s = sections.find(brenlow::FoldName(section));
  if (s == sections.end()) return nullptr;
  auto k = s->second.find(brenlow::FoldName(key));
  // The pointer leads into the string held by the map, with no copy made. A key with an empty text
  // gives a pointer to an empty string, not null.
  return k == s->second.end() ? nullptr : k->second.c_str();
}

const char16_t* TOLMCustomizationReader_GetStyleConstant(TOLMCustomizationReaderHandle handle,
                                                         const char16_t* name) {
  if (name == nullptr || !IsOpen(handle)) return nullptr;
  const auto& styles = handle->customization.styles;
  auto it = styles.find(brenlow::FoldName(name));
  return it == styles.end() ? nullptr : it->second.c_str();
}

int TOLMCustomizationReader_Release(TOLMCustomizationReaderHandle* handle) {
  if (handle == nullptr) return 87;
  auto& h = GetHandles();
  std::lock_guard<std::mutex> lock(h.mutex);
  // The lock is held from this lookup to the erase, so when two calls release the same handle at
  // once, one deletes it and the other gets 6. A null handle is not in the table and gets 6 as
  // well.
  auto it = h.open.find(*handle);
  if (it == h.open.end()) return 6;
  delete *it;
  h.open.erase(it);
  *handle = nullptr;
  return 0;
}
