// The policy's generation page.
#include "generation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "wire.h"

namespace winfw::generation {
namespace {

constexpr uint32_t kMagic = 0x4E474657;  // "WFGN"
constexpr size_t kPageBytes = 4096;

// Shared between processes through the mapped file, so the service and its clients must agree on
// this layout. The counter comes first, which puts it at the start of a page-aligned mapping and
// gives atomic_ref the alignment it needs.
struct Page {
  uint64_t generation;  // read and written atomically only
  uint32_t magic;
  int32_t pid;  // the service's process
};
static_assert(sizeof(Page) <= kPageBytes);

uint64_t* Counter(void* page) { return &static_cast<Page*>(page)->generation; }

}  // namespace

std::filesystem::path PagePath() { return wire::Folder() / "generation"; }

Publisher::~Publisher() {
  if (page_ != nullptr) ::munmap(page_, kPageBytes);
}

// Prepares the page under a temporary name and renames it over the published one, so a client
// opening the path finds either the earlier page or a complete new one. The mapping belongs to the
// file, not its name or descriptor, and stays valid after both the close and the rename.
bool Publisher::Create(std::string* error) {
  const std::string path = PagePath().string();
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes the open fail if something has taken the name again since the unlink, rather than
  // reuse that file.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  Page first{};
  first.magic = kMagic;
  first.pid = static_cast<int32_t>(::getpid());
  void* page = MAP_FAILED;
  // fchmod restores the read bits that the umask may have removed at open. The file is extended to
  // a whole page because touching a mapped page that lies wholly past the file's end raises
  // SIGBUS, and because View::Open refuses a shorter file.
  if (::fchmod(fd, 0644) == 0 && ::ftruncate(fd, kPageBytes) == 0 &&
      ::pwrite(fd, &first, sizeof first, 0) == static_cast<ssize_t>(sizeof first))
    page = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED || ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot publish " + path + ": " + std::strerror(errno);
    if (page != MAP_FAILED) ::munmap(page, kPageBytes);
    ::unlink(temporary.c_str());
    return false;
  }
  page_ = page;
  return true;
}

void Publisher::Bump() {
  if (page_ != nullptr) std::atomic_ref<uint64_t>(*Counter(page_)).fetch_add(1);
}

View::~View() { Close(); }

void View::Close() {
  if (page_ != nullptr) ::munmap(const_cast<void*>(page_), kPageBytes);
  page_ = nullptr;
}

// The previous page is dropped first, so after a failed Open the view is empty and Read returns
// nullopt.
bool View::Open(pid_t servicePid) {
  Close();
  const std::string path = PagePath().string();
  // O_NONBLOCK keeps the open from hanging if a FIFO lies at this path; the regular-file test
  // below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  void* page = MAP_FAILED;
  // Another account's page could freeze the counter and so keep copies that are out of date.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
      st.st_size >= static_cast<off_t>(kPageBytes))
    page = ::mmap(nullptr, kPageBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (page == MAP_FAILED) return false;
  const Page* seen = static_cast<const Page*>(page);
  // The mode and owner checks say who wrote the file, this one says which run: a page naming a
  // process other than the connection's peer would hold a counter that the peer does not raise.
  if (seen->magic != kMagic || seen->pid != static_cast<int32_t>(servicePid)) {
    ::munmap(page, kPageBytes);
    return false;
  }
  page_ = page;
  return true;
}

std::optional<uint64_t> View::Read() const {
  if (page_ == nullptr) return std::nullopt;
  // The page is only read here; atomic_ref needs a non-const object of its own.
  return std::atomic_ref<uint64_t>(*Counter(const_cast<void*>(page_))).load();
}

}  // namespace winfw::generation
