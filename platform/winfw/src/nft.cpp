// nftables through libnftables, and the namespace the firewall filters in.
#include "nft.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "ruleset.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace winfw::nft {
namespace {

struct ContextDeleter {
  void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

// libnftables keeps one list of the interfaces for all of its contexts: a command fills it when
// it meets an interface's name or number, and frees it when it ends and when its context is freed,
// without a lock. A command on one thread would walk the list while another thread's frees it (the
// service's loader and its clients' threads list the table at the same time), so the commands of
// this process run one at a time, each from its context's making to its freeing.
std::mutex& CommandMutex() {
  static std::mutex mutex;
  return mutex;
}

// A context whose output and errors are kept in buffers rather than printed.
Context NewContext(unsigned outputFlags) {
  Context context(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!context) return context;
  nft_ctx_output_set_flags(context.get(), outputFlags);
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  return context;
}

std::string Trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool RunIn(nft_ctx* context, const std::string& script, std::string* error) {
  if (nft_run_cmd_from_buffer(context, script.c_str()) != 0) {
    *error = Trimmed(nft_ctx_get_error_buffer(context));
    if (error->empty()) *error = "nftables refused the script";
    return false;
  }
  return true;
}

}  // namespace

bool Run(const std::string& script, std::string* error) {
  std::lock_guard<std::mutex> one(CommandMutex());  // held until the context is freed
  Context context = NewContext(0);
  if (!context) {
    *error = "cannot make an nftables context";
    return false;
  }
  return RunIn(context.get(), script, error);
}

bool ListTable(nlohmann::json* out, std::string* error) {
  std::lock_guard<std::mutex> one(CommandMutex());  // held until the context is freed
  Context context = NewContext(NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  if (!context) {
    *error = "cannot make an nftables context";
    return false;
  }
  std::string command =
      std::string("list table ") + ruleset::kFamily + " " + ruleset::kTable + "\n";
  if (!RunIn(context.get(), command, error)) return false;
  *out = nlohmann::json::parse(Trimmed(nft_ctx_get_output_buffer(context.get())), nullptr, false);
  if (out->is_discarded() || !out->is_object()) {
    *error = "nftables listed what is not JSON";
    return false;
  }
  return true;
}

namespace {

// The number after `key` in `text` (from `from` on); -1 when there is none.
long long NumberAfter(std::string_view text, std::string_view key) {
  size_t at = text.rfind(key);
  if (at == std::string_view::npos) return -1;
  long long value = 0;
  size_t i = at + key.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

bool ListRules(std::vector<ListedRule>* out, std::string* error) {
  std::lock_guard<std::mutex> one(CommandMutex());  // held until the context is freed
  Context context = NewContext(NFT_CTX_OUTPUT_HANDLE);
  if (!context) {
    *error = "cannot make an nftables context";
    return false;
  }
  std::string command =
      std::string("list table ") + ruleset::kFamily + " " + ruleset::kTable + "\n";
  if (!RunIn(context.get(), command, error)) return false;
  std::string_view text = nft_ctx_get_output_buffer(context.get());
  // Each rule ends with "# handle N"; what lies between two of them is one rule (or a chain's
  // or the table's header, which has no counter and no comment).
  constexpr std::string_view kHandle = " # handle ";
  size_t start = 0;
  out->clear();
  while (true) {
    size_t marker = text.find(kHandle, start);
    if (marker == std::string_view::npos) break;
    size_t end = text.find('\n', marker);
    if (end == std::string_view::npos) end = text.size();
    std::string_view body = text.substr(start, marker - start);
    size_t lineStart = body.rfind('{');
    std::string_view tail = text.substr(marker, end - marker);
    ListedRule rule;
    rule.handle = NumberAfter(tail, kHandle);
    // Chain and table headers end with '{' before their handle.
    bool header = lineStart != std::string_view::npos &&
                  body.find_first_not_of(" \t", lineStart + 1) == std::string_view::npos;
    if (!header && rule.handle >= 0) {
      rule.position = NumberAfter(body, " comment \"");
      rule.packets = std::max(0LL, NumberAfter(body, "counter packets "));
      rule.bytes = std::max(0LL, NumberAfter(body, " bytes "));
      out->push_back(rule);
    }
    start = end;
  }
  return true;
}

bool TableExists() {
  nlohmann::json listing;
  std::string error;
  return ListTable(&listing, &error);
}

bool IsNamespaceName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

std::string ConfiguredNamespace() {
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kEnforceNamespaceValue, RRF_RT_REG_SZ,
                   nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(char16_t) || size > 1024)
    return {};
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kEnforceNamespaceValue, RRF_RT_REG_SZ,
                   nullptr, text.data(), &size) != ERROR_SUCCESS)
    return {};
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return win32::Utf16ToUtf8(text);
}

bool InNamespace(const std::string& name, std::string* reason) {
  if (!IsNamespaceName(name)) {
    *reason = "EnforceNamespace is no namespace name";
    return false;
  }
  struct stat own {
  }, named{};
  std::string path = "/run/netns/" + name;
  if (::stat(path.c_str(), &named) != 0) {
    *reason = "the network namespace " + name + " does not exist";
    return false;
  }
  if (::stat("/proc/thread-self/ns/net", &own) != 0) {
    *reason = "the service's own network namespace cannot be read";
    return false;
  }
  if (own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    *reason = "the service does not run in the network namespace " + name;
    return false;
  }
  return true;
}

bool RunInNamespace(const std::string& name, const std::function<void()>& work,
                    std::string* reason) {
  if (!IsNamespaceName(name)) {
    *reason = "EnforceNamespace is no namespace name";
    return false;
  }
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "the network namespace " + name + " does not exist";
    return false;
  }
  bool entered = false;
  // A thread of its own, so that the caller's namespace stays as it is.
  std::thread worker([&] {
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    if (entered) work();
  });
  worker.join();
  ::close(fd);
  if (!entered) *reason = "cannot enter the network namespace " + name;
  return entered;
}

}  // namespace winfw::nft
