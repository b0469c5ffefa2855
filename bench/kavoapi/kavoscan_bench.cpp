// Files and megabytes per second that the engine's "scan" task gets through a generated tree like
// a real one (text, images, sources, libraries and programs, documents and zip archives; sizes
// from a few bytes to megabytes; about a fifth of the files of the types that "onlyknown" keeps)
// with a database the set-up generates (body, hash and logical signatures, 120,000 by default),
// beside the floor measured in the same run on the same files with the same database: a bare
// cl_scanfile loop on one thread; and, to tell what the engine adds from what the cores charge for
// running that many scans side by side, the same loop on as many threads at once as the engine
// has workers. The engine runs on the cores this program was given (its
// affinity as the caller set it, e.g. with taskset) with the number of workers it picks itself;
// the per-core figures divide by those cores. Each round scans with the known-types filter
// ("onlyknown", the scanner's default) and without it, each beside the loop over the same files,
// and the findings must be equal: the same files scanned, the same files detected with the same
// signature names, the same errors. Prints every round, the medians and spreads, and the goals: per
// core within 1.2x of the loop, and on 8 cores or more at least 6x the loop; and the engine's
// workers seen during each scan (threads named kavo-scan), which should be one per core. Beside
// every round it shows how many of its cores other processes kept busy meanwhile and where the
// workers' time went (on a core, waiting for one, neither): other work on the cores lowers the
// figures by wall time, hardly those by processor time.
//
// It also prints the engine's resident memory at its start (databases loaded), its peak during
// the scans and after each scan, with the build's small databases and with the generated ones;
// the goal is back within 2x the start once a scan has ended.
//
// Run: build-release/bench/kavoscan_bench [FILES] [MEGABYTES] [SIGNATURES] [ROUNDS] (a fresh
// machine root in /tmp; the engine service is started on it and ended afterwards), e.g. under
// `taskset -c 2-9`.
#include <clamav.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "scan.h"
#include "scan_params.h"
#include "support/arguments.h"
#include "win32/path.h"
#include "win32/utf.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// ---- Processes -------------------------------------------------------------------------------

pid_t Spawn(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The cores this process may run on, as its caller left them.
int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The sum of the fields of /proc/<pid>/stat numbered `first` and `second`, counted from the
// state after the command's name (1).
double StatFieldsSum(pid_t pid, int first, int second) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double sum = 0;
  for (int i = 1; i <= second && fields >> field; ++i)
    if (i == first || i == second) sum += std::stod(field);
  return sum;
}

// utime + stime of a process, in seconds.
double ProcessorSeconds(pid_t pid) {
  return StatFieldsSum(pid, 12, 13) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The seconds that the cores this process may run on spent on anything but idling (as
// /proc/stat counts them), so that a round can show how much else ran on them meanwhile.
double CoresBusySeconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::ifstream stat("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(stat, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 ||
        !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields(line.substr(3));
    int cpu = 0;
    fields >> cpu;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) continue;
    // user nice system idle iowait irq softirq steal: all but idle and iowait
    double value[8] = {};
    for (double& v : value) fields >> v;
    ticks += value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page faults of a process so far (minor and major), as /proc/<pid>/stat counts them:
// state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt.
double ProcessFaults(pid_t pid) { return StatFieldsSum(pid, 8, 10); }

// The page faults of this thread so far.
double ThreadFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

double ThreadProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A line of /proc/<pid>/status in megabytes ("VmRSS", "VmHWM", "RssAnon").
double StatusMegabytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// The time of one thread on a core and waiting in a core's queue, in seconds, as the scheduler
// counts them.
struct ThreadTimes {
  double running = 0;
  double waiting = 0;
};

// The threads of a process with the name the engine gives its scan workers, with their times by
// thread id.
std::map<std::string, ThreadTimes> ScanWorkers(pid_t pid) {
  std::map<std::string, ThreadTimes> workers;
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "kavo-scan") continue;
    double running = 0, waiting = 0;
    std::ifstream(task.path() / "schedstat") >> running >> waiting;
    workers[task.path().filename().string()] = {running / 1e9, waiting / 1e9};
  }
  return workers;
}

// Starts the peak (VmHWM) again from the present resident size.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- The databases ---------------------------------------------------------------------------

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string RandomBytes(std::mt19937_64& random, size_t n) {
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

std::string Digest(const char* algorithm, const std::string& bytes) {
  unsigned char out[64];
  unsigned int length = sizeof out;
  if (cl_hash_data(algorithm, bytes.data(), bytes.size(), out, &length) == nullptr) return "";
  return Hex(std::string(reinterpret_cast<char*>(out), length));
}

// The generated signatures: their byte strings are kept so that the tree can carry some of them,
// the hashes of the files that should match a hash signature are added as the tree is made.
struct Signatures {
  std::vector<std::string> bodies;                           // .ndb, one byte string each
  std::vector<std::pair<std::string, std::string>> logical;  // .ldb, two sub-signatures each
  std::vector<std::string> md5Lines, sha256Lines;            // .hdb, .hsb
  size_t total = 0;
};

// 60 % body signatures (a tenth of them with a gap), 20 % MD5 and 10 % SHA-256 hashes of files of
// random sizes, 10 % logical signatures of two sub-signatures.
Signatures MakeSignatures(size_t count) {
  std::mt19937_64 random(11);
  Signatures s;
  s.total = count;
  size_t bodies = count * 6 / 10, hashes = count * 2 / 10, sha = count / 10;
  size_t logical = count - bodies - hashes - sha;
  for (size_t i = 0; i < bodies; ++i) s.bodies.push_back(RandomBytes(random, 16 + random() % 16));
  for (size_t i = 0; i < logical; ++i)
    s.logical.emplace_back(RandomBytes(random, 12 + random() % 8),
                           RandomBytes(random, 12 + random() % 8));
  for (size_t i = 0; i < hashes; ++i)
    s.md5Lines.push_back(Hex(RandomBytes(random, 16)) + ":" +
                         std::to_string(1 + random() % 500000) + ":Win.Trojan.BenchHash-" +
                         std::to_string(i));
  for (size_t i = 0; i < sha; ++i)
    s.sha256Lines.push_back(Hex(RandomBytes(random, 32)) + ":" +
                            std::to_string(1 + random() % 500000) + ":Win.Trojan.BenchSha-" +
                            std::to_string(i));
  return s;
}

void WriteDatabases(const Signatures& s, const fs::path& folder) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // The build's databases too, so that the samples of the kavo tool are found as well.
  fs::path own = fs::path(KAVO_ENGINE_PATH).parent_path() / "kavo-databases";
  for (const fs::directory_entry& entry : fs::directory_iterator(own))
    fs::copy_file(entry.path(), folder / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  std::ofstream ndb(folder / "bench.ndb");
  for (size_t i = 0; i < s.bodies.size(); ++i) {
    std::string hex = Hex(s.bodies[i]);
    // Every tenth with a gap of a few bytes in its middle, which the matcher handles apart.
    if (i % 10 == 9) hex = hex.substr(0, 16) + "{2-8}" + hex.substr(16);
    ndb << "Win.Trojan.BenchBody-" << i << ":0:*:" << hex << "\n";
  }
  std::ofstream ldb(folder / "bench.ldb");
  for (size_t i = 0; i < s.logical.size(); ++i)
    ldb << "Win.Trojan.BenchLogical-" << i << ";Engine:51-255,Target:0;0&1;"
        << Hex(s.logical[i].first) << ";" << Hex(s.logical[i].second) << "\n";
  std::ofstream hdb(folder / "bench.hdb");
  for (const std::string& line : s.md5Lines) hdb << line << "\n";
  std::ofstream hsb(folder / "bench.hsb");
  for (const std::string& line : s.sha256Lines) hsb << line << "\n";
}

// ---- The tree --------------------------------------------------------------------------------

struct Type {
  const char* extension;
  double weight;  // share of the files
  enum Kind { kText, kBinary, kZip } kind;
  const char* head;  // the first bytes
};

// Roughly what a user's folders and an installed program hold, by count: the types that
// "onlyknown" keeps are about a fifth.
const Type kTypes[] = {
    {"txt", 8, Type::kText, ""},
    {"log", 4, Type::kText, ""},
    {"json", 8, Type::kText, "{"},
    {"xml", 7, Type::kText, "<?xml version=\"1.0\"?>"},
    {"png", 11, Type::kBinary, "\x89PNG\r\n\x1a\n"},
    {"jpg", 6, Type::kBinary, "\xff\xd8\xff\xe0"},
    {"gif", 2, Type::kBinary, "GIF89a"},
    {"svg", 3, Type::kText, "<svg>"},
    {"css", 3, Type::kText, ""},
    {"h", 6, Type::kText, "#pragma once\n"},
    {"c", 4, Type::kText, "#include <stdio.h>\n"},
    {"py", 5, Type::kText, "import os\n"},
    {"md", 2, Type::kText, "# "},
    {"ini", 2, Type::kText, "[main]\n"},
    {"dat", 4, Type::kBinary, ""},
    {"mo", 2, Type::kBinary, "\xde\x12\x04\x95"},
    {"ttf", 1, Type::kBinary, "OTTO"},
    {"pyc", 2, Type::kBinary, "\x55\x0d\x0d\x0a"},
    {"dll", 6, Type::kBinary, "MZ\x90"},
    {"exe", 2, Type::kBinary, "MZ\x90"},
    {"so", 1, Type::kBinary,
     "\x7f"
     "ELF\x02\x01\x01"},
    {"js", 3, Type::kText, "'use strict';\n"},
    {"html", 2, Type::kText, "<!DOCTYPE html><html>"},
    {"pdf", 1, Type::kText, "%PDF-1.5\n"},
    {"bat", 0.5, Type::kText, "@echo off\r\n"},
    {"zip", 1, Type::kZip, ""},
    {"docx", 1, Type::kZip, ""},
    {"xlsx", 0.5, Type::kZip, ""},
    {"jar", 0.5, Type::kZip, ""},
};

struct Pools {
  std::string text;    // words and lines
  std::string binary;  // random bytes
};

Pools MakePools(std::mt19937_64& random) {
  Pools pools;
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) {
    std::string word;
    for (size_t n = 2 + random() % 9; n > 0; --n) word += static_cast<char>('a' + random() % 26);
    words.push_back(word);
  }
  while (pools.text.size() < (size_t{4} << 20)) {
    pools.text += words[random() % words.size()];
    pools.text += random() % 12 == 0 ? "\n" : " ";
  }
  pools.binary = RandomBytes(random, size_t{4} << 20);
  return pools;
}

// `size` bytes from a pool, from a random place, the pool repeated for more than it holds.
std::string Slice(const std::string& pool, size_t size, std::mt19937_64& random) {
  std::string out;
  out.reserve(size);
  size_t at = random() % pool.size();
  while (out.size() < size) {
    size_t n = std::min(size - out.size(), pool.size() - at);
    out.append(pool, at, n);
    at = 0;
  }
  return out;
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

std::string Deflate(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A zip archive of the members, deflated.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  for (const auto& [name, data] : members) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string packed = Deflate(data);
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& to, bool local) {
      Put32(to, local ? 0x04034b50 : 0x02014b50);
      if (!local) Put16(to, 20);
      Put16(to, 20);
      Put16(to, 0);
      Put16(to, 8);
      Put16(to, 0);
      Put16(to, 0x5821);
      Put32(to, crc);
      Put32(to, static_cast<uint32_t>(packed.size()));
      Put32(to, static_cast<uint32_t>(data.size()));
      Put16(to, static_cast<uint16_t>(name.size()));
      Put16(to, 0);
      if (!local) {
        Put16(to, 0);
        Put16(to, 0);
        Put16(to, 0);
        Put32(to, 0);
        Put32(to, offset);
      }
      to += name;
    };
    header(out, true);
    out += packed;
    header(central, false);
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, static_cast<uint16_t>(members.size()));
  Put16(out, static_cast<uint16_t>(members.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, at);
  Put16(out, 0);
  return out;
}

struct Tree {
  long files = 0;
  long knownFiles = 0;
  double megabytes = 0;
  double knownMegabytes = 0;
  long planted = 0;  // files made to match a generated signature or a sample
};

// Folders of 20 to 80 files, two levels deep; sizes log-normal around a median of a few
// kilobytes with a long tail, so that their mean gives `megabytes` in all; some files of the
// known types carry a generated signature (a body, a logical pair, or their hash is entered in
// the hash databases), some are the kavo tool's samples, plain or in a zip or tar.gz.
Tree MakeTree(const fs::path& top, long files, long megabytes, Signatures& signatures) {
  std::mt19937_64 random(7);
  Pools pools = MakePools(random);
  double weights = 0;
  for (const Type& type : kTypes) weights += type.weight;
  std::uniform_real_distribution<double> pick(0, weights);
  const double sigma = 1.6;
  const double mean = static_cast<double>(megabytes) * 1048576.0 / static_cast<double>(files);
  std::lognormal_distribution<double> sizes(std::log(mean) - sigma * sigma / 2, sigma);
  const char* samples[] = {"virus", "spyware", "riskware", "eicar", "archived"};
  Tree tree;
  fs::path folder;
  long left = 0, folders = 0, known = 0;
  for (long i = 0; i < files; ++i) {
    if (left-- <= 0) {
      folder = top / ("p" + std::to_string(folders / 16)) / ("d" + std::to_string(folders));
      fs::create_directories(folder);
      ++folders;
      left = 20 + static_cast<long>(random() % 60);
    }
    double at = pick(random);
    const Type* type = &kTypes[0];
    for (const Type& t : kTypes) {
      if (at < t.weight) {
        type = &t;
        break;
      }
      at -= t.weight;
    }
    bool isKnown = kavo::scan::IsKnownType(type->extension);
    fs::path file = folder / ("f" + std::to_string(i) + "." + type->extension);
    size_t size = static_cast<size_t>(std::min(sizes(random), 24.0 * 1048576.0));
    std::string bytes;
    if (isKnown && ++known % 400 == 0) {
      // A sample of the kavo tool, named and packed as the kind of file it stands for.
      const char* kind = samples[(known / 400) % 5];
      std::string container = (known / 400) % 3 == 1   ? "--zip"
                              : (known / 400) % 3 == 2 ? "--tgz"
                                                       : "";
      // The archived sample is found inside archives only.
      if (container.empty() && std::strcmp(kind, "archived") == 0) container = "--zip";
      file = folder / ("s" + std::to_string(i) +
                       (container == "--zip"   ? ".zip"
                        : container == "--tgz" ? ".tgz"
                                               : ".exe"));
      std::vector<std::string> args = {KAVO_TOOL_PATH, "sample", kind, file.string()};
      if (!container.empty()) args.push_back(container);
      Wait(Spawn(args, true));
      ++tree.planted;
    } else if (type->kind == Type::kZip) {
      std::vector<std::pair<std::string, std::string>> members;
      size_t count = 2 + random() % 12;
      for (size_t m = 0; m < count; ++m) {
        bool text = random() % 3 != 0;
        members.emplace_back("part/m" + std::to_string(m) + (text ? ".xml" : ".bin"),
                             Slice(text ? pools.text : pools.binary, size / count + 1, random));
      }
      bytes = Zip(members);
    } else {
      bytes = type->head;
      bytes += Slice(type->kind == Type::kText ? pools.text : pools.binary, size, random);
      // Some programs and libraries carry one generated signature (HTML and documents are
      // normalised before they are matched).
      if (isKnown && type->kind == Type::kBinary && known % 53 == 0) {
        bytes.resize(std::max<size_t>(bytes.size(), 256));
        size_t place = 64 + random() % (bytes.size() - 64);
        switch ((known / 53) % 4) {
          case 0: {
            const std::string& body = signatures.bodies[(known * 31) % signatures.bodies.size()];
            bytes.insert(place, body);
            // A body with a gap is matched with nothing in between only when {2-8} allows it.
            if ((known * 31) % signatures.bodies.size() % 10 == 9) bytes.insert(place + 8, "ab");
            break;
          }
          case 1: {
            const auto& pair = signatures.logical[(known * 17) % signatures.logical.size()];
            bytes.insert(place, pair.first + Slice(pools.text, 100, random) + pair.second);
            break;
          }
          case 2:
            signatures.md5Lines.push_back(Digest("md5", bytes) + ":" +
                                          std::to_string(bytes.size()) + ":Win.Trojan.BenchFile-" +
                                          std::to_string(i));
            break;
          default:
            signatures.sha256Lines.push_back(Digest("sha256", bytes) + ":" +
                                             std::to_string(bytes.size()) +
                                             ":Win.Trojan.BenchFile-" + std::to_string(i));
        }
        ++tree.planted;
      }
    }
    if (!bytes.empty() || !fs::exists(file))
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    double mb = static_cast<double>(fs::file_size(file)) / 1048576.0;
    ++tree.files;
    tree.megabytes += mb;
    if (kavo::scan::IsKnownType(kavo::scan::FileExtension(file.filename().string()))) {
      ++tree.knownFiles;
      tree.knownMegabytes += mb;
    }
  }
  return tree;
}

// ---- The engine ------------------------------------------------------------------------------

// A detection as both sides name it: the file's Windows path and the signature's name as written
// in the database.
std::string Finding(const std::string& ref, std::string name) {
  const std::string mark = ".UNOFFICIAL";  // libclamav's mark for a database without its signature
  if (name.size() > mark.size() && name.compare(name.size() - mark.size(), mark.size(), mark) == 0)
    name.resize(name.size() - mark.size());
  return ref + " " + name;
}

std::mutex gMutex;
std::condition_variable gDone;
std::string gCompletion;
std::vector<std::string> gFindings;

void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t type, const char* text, void*, uint32_t,
             uint32_t) {
  if (type != 0) return;
  json event = json::parse(text ? text : "", nullptr, false);
  std::string ref, name;
  if (event.is_object() && event.contains("obj") && event["obj"].is_object())
    ref = event["obj"].value("ref", "");
  if (event.is_object()) name = event.value("iname", "");
  std::lock_guard lock(gMutex);
  gFindings.push_back(Finding(ref, name));
}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char* text) {
  std::lock_guard lock(gMutex);
  gCompletion = text ? text : "{}";
  gDone.notify_all();
}

json Tool(json request) { return kavo::client::Exchange("tool", std::move(request)); }

// The signatures of the engine's record, once it shows a working engine.
unsigned EngineSignatures() {
  json answer = Tool({{"op", "settings"}});
  if (!answer.contains("settings")) return 0;
  json engines = answer["settings"].value("kavo.stat.engine", json::array());
  for (const json& record : engines)
    if (record.is_object() && record.value("id", 0) == 1 && record.value("status", 0) == 2)
      return record.value("sigs", 0u);
  return 0;
}

// One engine service on the bench's root, with a platform context and a session.
class Engine {
 public:
  // Starts it and waits until its databases (those of the folder when given) are loaded.
  explicit Engine(const fs::path& databases) {
    pid_ = Spawn({KAVO_ENGINE_PATH, "--console"}, true);
    for (int i = 0; i < 2000 && Tool({{"op", "state"}}).value("r", 1u) != NORVKAVO_OK; ++i)
      ::usleep(10000);
    unsigned before = 0;
    for (int i = 0; i < 6000 && (before = EngineSignatures()) == 0; ++i) ::usleep(10000);
    if (!databases.empty()) {
      Tool({{"op", "setting"}, {"key", "kavo.standin.databases"}, {"value", databases.string()}});
      for (int i = 0; i < 60000 && EngineSignatures() <= before; ++i) ::usleep(10000);
    }
    signatures_ = EngineSignatures();
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
    NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle_);
    NORVKAVO_SessionParameters session{20, "bench", OnAccepted, OnCompleted, OnEvent};
    while (NORVKAVO_CreateScanningSession(handle_, &session) != NORVKAVO_OK) ::usleep(10000);
  }
  ~Engine() {
    NORVKAVO_UninitializeScanningPlatformContext(handle_);
    ::kill(pid_, SIGTERM);
    Wait(pid_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  pid_t pid() const { return pid_; }
  unsigned signatures() const { return signatures_; }

  struct Run {
    double seconds = 0;
    double processor = 0;  // the service's processor seconds meanwhile
    double faults = 0;     // the page faults of the service (or of the loop's threads) meanwhile
    double others = 0;     // cores kept busy by other processes meanwhile, on average
    long scanned = 0;
    long errors = 0;
    std::vector<std::string> findings;  // sorted
    int workers = 0;                    // the most scan workers seen at once
    // The workers' seconds on a core and waiting for one, summed over them, as last seen.
    double workersRunning = 0, workersWaiting = 0;
  };

  Run Scan(const fs::path& tree, bool onlyKnown) {
    {
      std::lock_guard lock(gMutex);
      gCompletion.clear();
      gFindings.clear();
    }
    json par = {{"mode", "filescan"},
                {"files", {"\\\\?\\unix" + tree.string()}},
                {"arch", 1},
                {"priority", 1},
                {"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}};
    if (onlyKnown) par["onlyknown"] = 1;
    std::string command = json({{"sess", "bench"}, {"methd", "scan"}, {"par", par}}).dump();
    NORVKAVO_TaskCommand launch{20, command.c_str(), 0, 0, nullptr};
    Run run;
    double processor = ProcessorSeconds(pid_);
    double faults = ProcessFaults(pid_);
    double bench = ProcessorSeconds(::getpid());
    double busy = CoresBusySeconds();
    auto start = Clock::now();
    NORVKAVO_ExecuteCommand(handle_, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20);
    std::string completed;
    // The workers are counted every 20 ms meanwhile; they live from the scan's start to its end.
    std::map<std::string, ThreadTimes> workers;
    for (auto deadline = start + std::chrono::minutes(30); Clock::now() < deadline;) {
      {
        std::unique_lock lock(gMutex);
        if (gDone.wait_for(lock, std::chrono::milliseconds(20),
                           [] { return !gCompletion.empty(); })) {
          completed = gCompletion;
          run.findings = gFindings;
          break;
        }
      }
      std::map<std::string, ThreadTimes> seen = ScanWorkers(pid_);
      run.workers = std::max(run.workers, static_cast<int>(seen.size()));
      for (const auto& [id, times] : seen) workers[id] = times;
    }
    for (const auto& [id, times] : workers) {
      run.workersRunning += times.running;
      run.workersWaiting += times.waiting;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.processor = ProcessorSeconds(pid_) - processor;
    run.faults = ProcessFaults(pid_) - faults;
    run.others =
        (CoresBusySeconds() - busy - run.processor - (ProcessorSeconds(::getpid()) - bench)) /
        run.seconds;
    std::sort(run.findings.begin(), run.findings.end());
    json completion = json::parse(completed, nullptr, false);
    if (completion.is_object() && completion.contains("stats")) {
      run.scanned = completion["stats"].value("tot_c", 0L);
      run.errors = completion["stats"].value("tot_e", 0L);
    }
    return run;
  }

 private:
  pid_t pid_ = -1;
  unsigned signatures_ = 0;
  NORVKAVO_HANDLE handle_ = 0;
};

// ---- The floor -------------------------------------------------------------------------------

struct Direct {
  explicit Direct(const fs::path& databases) {
    engine = cl_engine_new();
    cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
    cl_load(databases.c_str(), engine, &signatures, CL_DB_STDOPT & ~CL_DB_BYTECODE);
    cl_engine_compile(engine);
  }
  ~Direct() { cl_engine_free(engine); }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // The bare loop on this thread: every file of the tree (of the known types only when asked),
  // walked and scanned by name.
  Engine::Run Scan(const fs::path& tree, bool onlyKnown) const {
    Engine::Run run;
    auto start = Clock::now();
    double processor = ThreadProcessorSeconds();
    double faults = ThreadFaults();
    double busy = CoresBusySeconds();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
      if (!Selected(entry, onlyKnown)) continue;
      ScanFile(entry.path(), run);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.processor = ThreadProcessorSeconds() - processor;
    run.faults = ThreadFaults() - faults;
    run.others = std::max(0.0, CoresBusySeconds() - busy - run.processor) / run.seconds;
    std::sort(run.findings.begin(), run.findings.end());
    return run;
  }

  // The same loop on as many threads at once as the engine has workers, over the same files with
  // the same compiled database, each thread scanning the next file of the walk's list: libclamav's
  // scans side by side with nothing of the engine around them. Its processor time beside the loop
  // on one thread is what running that many scans at once costs on these cores (their shared
  // cache, memory and clock); the engine's beside it is what the engine adds.
  Engine::Run ScanAtOnce(const fs::path& tree, bool onlyKnown, int threads) const {
    Engine::Run run;
    auto start = Clock::now();
    double processor = ThreadProcessorSeconds();
    double faults = ThreadFaults();
    double busy = CoresBusySeconds();
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree))
      if (Selected(entry, onlyKnown)) files.push_back(entry.path());
    std::atomic<size_t> next{0};
    std::mutex mutex;  // guards run
    run.processor = ThreadProcessorSeconds() - processor;
    run.faults = ThreadFaults() - faults;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&] {
        Engine::Run own;
        double ownStart = ThreadProcessorSeconds();
        double ownFaults = ThreadFaults();
        for (size_t at; (at = next++) < files.size();) ScanFile(files[at], own);
        double ownProcessor = ThreadProcessorSeconds() - ownStart;
        ownFaults = ThreadFaults() - ownFaults;
        std::lock_guard lock(mutex);
        run.findings.insert(run.findings.end(), own.findings.begin(), own.findings.end());
        run.errors += own.errors;
        run.scanned += own.scanned;
        run.processor += ownProcessor;
        run.faults += ownFaults;
      });
    for (std::thread& thread : pool) thread.join();
    run.workers = threads;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.others = std::max(0.0, CoresBusySeconds() - busy - run.processor) / run.seconds;
    std::sort(run.findings.begin(), run.findings.end());
    return run;
  }

  // A regular file of the tree, of the known types when asked.
  static bool Selected(const fs::directory_entry& entry, bool onlyKnown) {
    if (!entry.is_regular_file()) return false;
    return !onlyKnown ||
           kavo::scan::IsKnownType(kavo::scan::FileExtension(entry.path().filename().string()));
  }

  // One file scanned by name, its verdict counted in the run.
  void ScanFile(const fs::path& path, Engine::Run& run) const {
    const char* name = nullptr;
    unsigned long blocks = 0;
    cl_scan_options options{};
    options.parse = ~0u;
    cl_error_t result = cl_scanfile(path.c_str(), &name, &blocks, engine, &options);
    if (result == CL_VIRUS && name != nullptr)
      run.findings.push_back(Finding(win32::Utf16ToUtf8(win32::ToWindowsPath(path)), name));
    else if (result != CL_CLEAN)
      ++run.errors;
    ++run.scanned;
  }

  cl_engine* engine = nullptr;
  unsigned signatures = 0;
};

// ---- Figures ---------------------------------------------------------------------------------

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread Of(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.low = values.front();
  s.high = values.back();
  size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return s;
}

std::string Show(const Spread& s, const char* format) {
  char text[128];
  std::string f = std::string(format) + " (" + format + " .. " + format + ")";
  std::snprintf(text, sizeof text, f.c_str(), s.median, s.low, s.high);
  return text;
}

// The engine's resident memory across scans of the tree: at the start, the peak during each scan
// and after it.
void Memory(const char* label, Engine& engine, const fs::path& tree, int scans) {
  double start = StatusMegabytes(engine.pid(), "VmRSS");
  std::printf("memory, %s (%u signatures): start %.1f MB\n", label, engine.signatures(), start);
  double worst = 0;
  for (int i = 0; i < scans; ++i) {
    ResetPeak(engine.pid());
    Engine::Run run = engine.Scan(tree, false);
    double peak = StatusMegabytes(engine.pid(), "VmHWM");
    double after = StatusMegabytes(engine.pid(), "VmRSS");
    worst = std::max(worst, after);
    std::printf("  scan %d: %ld files in %.1f s; peak %.1f MB, after %.1f MB (anonymous %.1f MB)\n",
                i + 1, run.scanned, run.seconds, peak, after,
                StatusMegabytes(engine.pid(), "RssAnon"));
  }
  std::printf("  after / start %.2fx   goal: at most 2x   %s\n", worst / start,
              worst <= 2 * start ? "met" : "NOT met");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 4,
      "Usage: kavoscan_bench [FILES] [MEGABYTES] [SIGNATURES] [ROUNDS]\n"
      "Files and megabytes per second that the engine's \"scan\" task gets through a\n"
      "generated tree like a real one (text, images, sources, libraries and programs,\n"
      "documents and zip archives; sizes from a few bytes to megabytes; about a fifth\n"
      "of the files of the types that \"onlyknown\" keeps) with a database the set-up\n"
      "generates (body, hash and logical signatures, 120,000 by default), beside the\n"
      "floor measured in the same run on the same files with the same database: a\n"
      "bare cl_scanfile loop on one thread, and the same loop on as many threads at\n"
      "once as the engine has workers (what the cores charge for that many scans).\n"
      "See bench/kavoapi/kavoscan_bench.cpp for the defaults and the goal.\n");
  long files = argc > 1 ? std::atol(argv[1]) : 6000;
  long megabytes = argc > 2 ? std::atol(argv[2]) : 200;
  long signatureCount = argc > 3 ? std::atol(argv[3]) : 120000;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  files = std::max(files, 500L);
  megabytes = std::max(megabytes, 1L);
  signatureCount = std::max(signatureCount, 1000L);
  rounds = std::max(rounds, 1);
  const int cores = AllowedCores();

  char folder[] = "/tmp/kavo-bench-root-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::chmod(folder, 0755);
  fs::path root = folder;
  ::setenv("TOLM_ROOT", folder, 1);
  fs::path tree = root / "drive_c" / "tree";
  fs::path databases = root / "databases";
  cl_init(CL_INIT_DEFAULT);

  auto setUp = Clock::now();
  Signatures signatures = MakeSignatures(static_cast<size_t>(signatureCount));
  Tree made = MakeTree(tree, files, megabytes, signatures);
  WriteDatabases(signatures, databases);
  // The tree's writing reaches the disk before anything is measured.
  if (int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  std::printf(
      "tree: %ld files, %.0f MB; of the known types %ld files (%.0f %%), %.0f MB; %ld of them "
      "samples or carrying a generated signature; set up in %.0f s\n",
      made.files, made.megabytes, made.knownFiles,
      100.0 * static_cast<double>(made.knownFiles) / static_cast<double>(made.files),
      made.knownMegabytes, made.planted,
      std::chrono::duration<double>(Clock::now() - setUp).count());
  std::printf("cores this process may use: %d\n", cores);
  // The engine's allocator is its own: what it fixes is part of what it is measured with.
  std::printf(
      "the engine's allocator (mallopt): blocks of %d MiB and more mapped apart, an arena's free "
      "top kept up to %d MiB while scans run and given back when the last one ends; the loops "
      "run with the allocator's defaults\n",
      kavo::scan::kMapThreshold >> 20, kavo::scan::kKeepThreshold >> 20);
  std::fflush(stdout);

  // Memory with the build's small databases, then with the generated ones.
  {
    Engine small({});
    Memory("the build's databases", small, tree, 3);
  }

  auto loading = Clock::now();
  Direct direct(databases);
  std::printf("generated databases: %u signatures, loaded and compiled in %.1f s\n",
              direct.signatures, std::chrono::duration<double>(Clock::now() - loading).count());
  Engine engine(databases);
  // The comparison holds only with the same database on both sides.
  const bool sameDatabase = engine.signatures() == direct.signatures;
  if (!sameDatabase)
    std::printf("NOT the same database: the engine loaded %u signatures, the loop %u\n",
                engine.signatures(), direct.signatures);
  const double generatedStart = StatusMegabytes(engine.pid(), "VmRSS");
  Memory("the generated databases", engine, tree, 1);

  bool equal = true;
  bool everyCore = true;
  for (bool onlyKnown : {true, false}) {
    const char* what = onlyKnown ? "known types (onlyknown)" : "all files";
    double mb = onlyKnown ? made.knownMegabytes : made.megabytes;
    std::vector<double> engineRates, directRates, perCore, speedUp, busy, engineMb, byTime;
    std::vector<double> atOnceRates, atOnceByTime, overAtOnce;
    std::vector<double> engineFaults, loopFaults, atOnceFaults;
    std::printf("%s:\n", what);
    for (int round = 0; round < rounds; ++round) {
      Engine::Run e = engine.Scan(tree, onlyKnown);
      Engine::Run d = direct.Scan(tree, onlyKnown);
      Engine::Run a = direct.ScanAtOnce(tree, onlyKnown, cores);
      atOnceRates.push_back(static_cast<double>(a.scanned) / a.seconds);
      atOnceByTime.push_back(a.processor / d.processor);
      overAtOnce.push_back(e.processor / a.processor);
      double er = static_cast<double>(e.scanned) / e.seconds;
      double dr = static_cast<double>(d.scanned) / d.seconds;
      engineRates.push_back(er);
      engineMb.push_back(mb / e.seconds);
      directRates.push_back(dr);
      perCore.push_back(dr / (er / cores));
      speedUp.push_back(er / dr);
      busy.push_back(e.processor / e.seconds);
      byTime.push_back(e.processor / d.processor);
      bool same = e.scanned == d.scanned && e.errors == d.errors && e.findings == d.findings &&
                  a.scanned == d.scanned && a.errors == d.errors && a.findings == d.findings;
      equal = equal && same;
      everyCore = everyCore && e.workers == cores;
      std::printf(
          "  round %d: engine %ld files, %zu detections, %ld errors, %.1f s (%.0f files/s, %.0f "
          "MB/s, %d workers, %.1f cores busy, other work %.1f cores); loop %ld files, %zu "
          "detections, %ld errors, %.1f s (%.0f files/s, %.0f MB/s, other work %.1f cores)%s\n",
          round + 1, e.scanned, e.findings.size(), e.errors, e.seconds, er, mb / e.seconds,
          e.workers, e.processor / e.seconds, std::max(0.0, e.others), d.scanned, d.findings.size(),
          d.errors, d.seconds, dr, mb / d.seconds, d.others, same ? "" : "   FINDINGS DIFFER");
      std::printf(
          "    the loop on %d threads at once: %.1f s (%.0f files/s, other work %.1f cores), "
          "processor time %.2fx the loop's on one\n",
          cores, a.seconds, static_cast<double>(a.scanned) / a.seconds, a.others,
          a.processor / d.processor);
      // Where the workers' time went: a worker that neither runs nor waits for a core waits for
      // the walk, a lock or the disk.
      double running = e.workersRunning / e.seconds, waiting = e.workersWaiting / e.seconds;
      std::printf(
          "    the engine's workers, on average: %.1f on a core, %.1f waiting for a core, %.1f "
          "neither\n",
          running, waiting, std::max(0.0, e.workers - running - waiting));
      // Pages the scans touched for the first time (fresh memory from the system, each faulted
      // in and zeroed by the kernel), per file, on each side.
      auto perFile = [](const Engine::Run& run) {
        return run.scanned == 0 ? 0.0 : run.faults / static_cast<double>(run.scanned);
      };
      engineFaults.push_back(perFile(e));
      loopFaults.push_back(perFile(d));
      atOnceFaults.push_back(perFile(a));
      std::printf(
          "    page faults per file: the engine %.0f, the loop %.0f, the loop on %d threads %.0f\n",
          perFile(e), perFile(d), cores, perFile(a));
      if (!same) {
        std::vector<std::string> onlyEngine, onlyLoop;
        std::set_difference(e.findings.begin(), e.findings.end(), d.findings.begin(),
                            d.findings.end(), std::back_inserter(onlyEngine));
        std::set_difference(d.findings.begin(), d.findings.end(), e.findings.begin(),
                            e.findings.end(), std::back_inserter(onlyLoop));
        for (const std::string& finding : onlyEngine)
          std::printf("    only the engine: %s\n", finding.c_str());
        for (const std::string& finding : onlyLoop)
          std::printf("    only the loop: %s\n", finding.c_str());
      }
      std::fflush(stdout);
    }
    std::printf("  engine, %d cores       %s files/s, %s MB/s, %s cores busy\n", cores,
                Show(Of(engineRates), "%.0f").c_str(), Show(Of(engineMb), "%.0f").c_str(),
                Show(Of(busy), "%.1f").c_str());
    std::printf("  cl_scanfile loop, 1 thread %s files/s\n", Show(Of(directRates), "%.0f").c_str());
    std::printf("  cl_scanfile loop, %d threads %s files/s\n", cores,
                Show(Of(atOnceRates), "%.0f").c_str());
    Spread core = Of(perCore), up = Of(speedUp);
    std::printf("  per core: loop / (engine / %d)  %s   goal: at most 1.2x   %s\n", cores,
                Show(core, "%.2f").c_str(), core.median <= 1.2 ? "met" : "NOT met");
    // The same comparison by processor time, which other load on the machine changes less.
    Spread time = Of(byTime);
    std::printf("  processor time: engine / loop   %s   goal: at most 1.2x   %s\n",
                Show(time, "%.2f").c_str(), time.median <= 1.2 ? "met" : "NOT met");
    // The same ratio in two factors: what the cores themselves charge for that many scans at
    // once, and what the engine adds to libclamav's scans.
    std::printf("    of which the loop on %d threads / on one   %s   (these cores' own cost)\n",
                cores, Show(Of(atOnceByTime), "%.2f").c_str());
    std::printf("    and the engine / the loop on %d threads   %s   (the engine's own cost)\n",
                cores, Show(Of(overAtOnce), "%.2f").c_str());
    std::printf("  page faults per file: the engine %s, the loop %s, the loop on %d threads %s\n",
                Show(Of(engineFaults), "%.0f").c_str(), Show(Of(loopFaults), "%.0f").c_str(), cores,
                Show(Of(atOnceFaults), "%.0f").c_str());
    std::printf("  engine / loop on one core       %s", Show(up, "%.2f").c_str());
    if (cores >= 8)
      std::printf("   goal on %d cores: at least 6x   %s\n", cores,
                  up.median >= 6 ? "met" : "NOT met");
    else
      std::printf("   (the goal of 6x is for 8 cores; run under taskset -c with 8)\n");
  }
  // The memory kept after all the rounds' scans, not only after the first.
  const double end = StatusMegabytes(engine.pid(), "VmRSS");
  std::printf(
      "memory, the generated databases, after %d more scans: %.1f MB, %.2fx the start   %s\n",
      2 * rounds, end, end / generatedStart, end <= 2 * generatedStart ? "met" : "NOT met");
  std::printf("findings: %s\n", equal ? "equal in every round" : "NOT equal");
  std::printf("workers: %s   goal: one per core (%d)\n",
              everyCore ? "one per core in every scan" : "NOT one per core in every scan", cores);
  std::fflush(stdout);
  fs::remove_all(root);
  return equal && sameDatabase ? 0 : 1;
}
