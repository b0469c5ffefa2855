/*
 * Builds small test files in memory and writes them out in one go. Write takes the plain text from
 * Bytes, passes it through Zip or TarGz when a container is asked for, and only then opens the
 * target file. Both archive builders hold a single entry and compress with Deflate, whose
 * windowBits argument picks the framing. The headers are laid out by hand, so the order of the
 * writes is the file format itself.
 */
#include "samples.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kavo::samples {

namespace {

// Kept reversed, so that this program's own bytes match no signature.
std::string Reversed(std::string text) {
  std::reverse(text.begin(), text.end());
  return text;
}

// Compresses the whole input in one call. A windowBits of -15 gives a bare deflate stream, as a
// zip entry needs; 31 is 15 plus 16, which makes zlib add the gzip header and trailer.
std::string Deflate(const std::string& data, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  // The bound depends on the parameters set by deflateInit2, so it is asked for after that call.
  // With room for the worst case, a single deflate with Z_FINISH can end the stream.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Low byte first, as zip wants: Put32 of 0x04034b50 gives the bytes 50 4b 03 04.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string Zip(const std::string& name, const std::string& data) {
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string packed = Deflate(data, -15);
  std::string out;
  // The local and the central header share the fields from the version needed to the extra length;
  // the central one adds a field before them and five after.
  auto header = [&](bool central) {
    Put32(out, central ? 0x02014b50 : 0x04034b50);
    if (central) Put16(out, 20);
    Put16(out, 20);    // version needed
    Put16(out, 0);     // flags
    Put16(out, 8);     // deflated
    Put16(out, 0);     // time
    // The packed date is years since 1980 times 512, plus month times 32, plus day: 0x21 is 0, 1
    // and 1.
    Put16(out, 0x21);  // date: 1980-01-01
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(packed.size()));
    Put32(out, static_cast<uint32_t>(data.size()));
    Put16(out, static_cast<uint32_t>(name.size()));
    Put16(out, 0);  // extra
    if (central) {
      Put16(out, 0);  // comment
      Put16(out, 0);  // disk
      Put16(out, 0);  // internal attributes
      Put32(out, 0);  // external attributes
      Put32(out, 0);  // the local header's offset
    }
    out += name;
  };
  header(false);
  out += packed;
  uint32_t central = static_cast<uint32_t>(out.size());
  header(true);
  uint32_t centralSize = static_cast<uint32_t>(out.size()) - central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  Put32(out, centralSize);
  Put32(out, central);
  Put16(out, 0);
  return out;
}

std::string TarGz(const std::string& name, const std::string& data) {
  std::string header(512, '\0');
  // At most 99 bytes are copied, so the 100-byte name field keeps its ending zero.
  std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(header.data() + 100, 8, "%07o", 0644);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  std::snprintf(header.data() + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar", 6);
  std::memcpy(header.data() + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so the other fields must be filled before
  // this line.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';
  std::string tar = header + data;
  // Rounds up to whole 512-byte blocks: 512 + 68 bytes are 580, which becomes 1024. The two zero
  // blocks added next end the archive.
  tar.resize((tar.size() + 511) / 512 * 512, '\0');
  tar.append(1024, '\0');
  return Deflate(tar, 31);
}

}  // namespace

std::string Bytes(const std::string& kind) {
  if (kind == "eicar") {
    // Joined here from its two halves: the whole test file is kept nowhere.
    std::string first = "X5O!P%@AP[4\\PZX54(P^)7CC)7}";
    return first + "$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  }
  std::string marker;
  if (kind == "virus") marker = "17e2c9f3/SURIV/ELPMAS-NIDNATS-OVAK";
  if (kind == "spyware") marker = "81b6d40a/ERAWYPS/ELPMAS-NIDNATS-OVAK";
  if (kind == "riskware") marker = "3c09a7e5/ERAWKSIR/ELPMAS-NIDNATS-OVAK";
  if (kind == "archived") marker = "64d2f18c/DEVIHCRA/ELPMAS-NIDNATS-OVAK";
  // An unknown kind leaves the marker empty; Write takes the empty result as its error case.
  if (marker.empty()) return "";
  return "A test file of the scanning engine.\n" + Reversed(marker) + "\n";
}

bool Write(const std::string& kind, Container container, const std::string& path,
           std::string* error) {
  std::string data = Bytes(kind);
  if (data.empty()) {
    *error = "unknown sample kind " + kind;
    return false;
  }
  if (container == Container::kZip) data = Zip(kind + ".exe", data);
  if (container == Container::kTarGz) data = TarGz(kind + ".exe", data);
  // Opened after the kind check, so an unknown kind leaves an existing file as it was.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also sees a late write error; a failed open
  // shows there too.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace kavo::samples
