// norvdiag, the diagnostics tool's stand-in: with "/silent" and "/out=PATH" it writes a zip of the
// product's log folder, the settings store's documents and an export of HKLM\SOFTWARE\Norvane,
// with a manifest of each entry's name, size and SHA-256. The credential folders of the client
// authentication and of the device credentials are never read. The archive is written under a
// temporary name beside PATH and renamed into place. <root>/machine/norvdiag.script (root's or the
// tool's account's, lines "exit=N", "delay_ms=N", "no_archive=1", "pad_to=BYTES",
// "hold_until=NAME": wait until machine/NAME exists) scripts its outcome for tests.
// Single-threaded.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

namespace fs = std::filesystem;

struct Script {
  int exitCode = 0;
  long delayMs = 0;
  bool noArchive = false;
  long long padTo = 0;
  std::string holdUntil;  // a file name in machine/ whose appearance lets the tool go on
};

// The script is honoured only as a regular file of root or of the account the tool runs as.
Script ReadScript() {
  Script script;
  const fs::path path = win32::machine::Root() / "machine" / "norvdiag.script";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return script;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == 0 || st.st_uid == ::geteuid()) && st.st_size < 4096) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const char* value = line.c_str() + eq + 1;
    if (key == "exit") script.exitCode = std::atoi(value);
    if (key == "delay_ms") script.delayMs = std::atol(value);
    if (key == "no_archive") script.noArchive = std::atoi(value) != 0;
    if (key == "pad_to") script.padTo = std::atoll(value);
    if (key == "hold_until" && std::strchr(value, '/') == nullptr) script.holdUntil = value;
  }
  return script;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A regular file's bytes, never through a link and never waiting on a FIFO.
std::optional<std::string> ReadRegularFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<size_t>(n));
    if (n == 0) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Credential folders stay out of the archive wherever they are met.
bool IsCredentialFolder(const fs::path& name) {
  const std::string text = name.string();
  return strcasecmp(text.c_str(), "ClientAuth") == 0 || strcasecmp(text.c_str(), "TRELLAN") == 0;
}

class Archive {
 public:
  bool Open(const fs::path& path) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    return zip_ != nullptr;
  }
  bool Add(const std::string& name, std::string bytes) {
    nlohmann::json entry = {{"name", name}, {"size", bytes.size()}, {"sha256", Sha256Hex(bytes)}};
    if (!AddRaw(name, std::move(bytes))) return false;
    manifest_.push_back(std::move(entry));
    return true;
  }
  // Every regular file below the folder, under prefix; links and credential folders skipped.
  void AddFolder(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      if (entry.is_symlink(ec)) continue;
      if (entry.is_directory(ec)) {
        if (IsCredentialFolder(entry.path().filename())) it.disable_recursion_pending();
        continue;
      }
      if (!entry.is_regular_file(ec)) continue;
      std::optional<std::string> bytes = ReadRegularFile(entry.path());
      if (bytes)
        Add(prefix + "/" + entry.path().lexically_relative(folder).generic_string(),
            std::move(*bytes));
    }
  }
  bool Close() {
    if (!AddRaw("manifest.json", manifest_.dump(2))) return false;
    bool ok = zip_close(zip_) == 0;
    if (!ok) zip_discard(zip_);
    zip_ = nullptr;
    return ok;
  }
  ~Archive() {
    if (zip_ != nullptr) zip_discard(zip_);
  }

 private:
  bool AddRaw(const std::string& name, std::string bytes) {
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(zip_, copy, bytes.size(), 1);
    if (source == nullptr) {
      std::free(copy);
      return false;
    }
    if (zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      return false;
    }
    return true;
  }

  zip_t* zip_ = nullptr;
  nlohmann::json manifest_ = nlohmann::json::array();
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: norvdiag /silent /out=PATH\n"
               "Writes a diagnostics archive of the product (its logs, the settings store's\n"
               "documents and HKLM\\SOFTWARE\\Norvane) to PATH, a path of the machine.\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "/?") {
      Usage(stdout);
      return 0;
    }
    if (arg == "/silent")
      silent = true;
    else if (arg.rfind("/out=", 0) == 0)
      out = arg.substr(5);
    else {
      std::fprintf(stderr, "norvdiag: unknown argument '%s'\n", arg.c_str());
      return 2;
    }
  }
  if (!silent || out.empty()) {
    std::fprintf(stderr, "norvdiag: both /silent and /out=PATH are needed\n");
    Usage(stderr);
    return 2;
  }
  std::optional<fs::path> target = win32::ToPosixPath(win32::Utf8ToUtf16(out));
  if (!target || target->filename().empty()) {
    std::fprintf(stderr, "norvdiag: '%s' is not a path of the machine\n", out.c_str());
    return 2;
  }
  const Script script = ReadScript();
  // A test holds the tool here until it has seen what it wants to see meanwhile.
  while (!script.holdUntil.empty() &&
         !fs::exists(win32::machine::Root() / "machine" / script.holdUntil))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (script.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
  if (script.noArchive) return script.exitCode;

  const fs::path data = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane");
  const fs::path temporary = target->parent_path() / ("." + target->filename().string() + "." +
                                                      std::to_string(::getpid()) + ".tmp");
  {
    Archive archive;
    if (!archive.Open(temporary)) {
      std::fprintf(stderr, "norvdiag: cannot create %s\n", temporary.c_str());
      return 4;
    }
    archive.AddFolder(data / "Log", "Log");
    archive.AddFolder(data / "Zendra", "Zendra");
    std::u16string exported;
    if (win32::registry::ExportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", KEY_WOW64_32KEY,
                                       &exported) == ERROR_SUCCESS)
      archive.Add("registry/Norvane.reg", win32::Utf16ToUtf8(exported));
    if (!archive.Close()) {
      std::fprintf(stderr, "norvdiag: cannot write %s\n", temporary.c_str());
      ::unlink(temporary.c_str());
      return 4;
    }
  }
  if (script.padTo > 0) {
    // Padding after the archive's end makes a file of a given size for the upload's limits.
    std::error_code ec;
    if (static_cast<long long>(fs::file_size(temporary, ec)) < script.padTo)
      fs::resize_file(temporary, static_cast<uintmax_t>(script.padTo), ec);
  }
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
    std::fprintf(stderr, "norvdiag: cannot rename into %s\n", target->c_str());
    ::unlink(temporary.c_str());
    return 4;
  }
  return script.exitCode;
}
