/*
 * Writes tar streams byte by byte and reads archives back through libarchive. Entries pass through
 * BuildTar, Gzip and WriteFile in turn, and WriteTarGz joins the three. ReadTarGz shares no header
 * code with the writer, so an error in the one is not hidden by the same error in the other.
 * Failures on either side are thrown as exceptions.
 */
#include "archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tivel::testing {

namespace {

// `width` counts the closing NUL: a field of 8 gets seven digits, so 0600 becomes "0000600".
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

void PutSize(char* field, std::int64_t size) {
  // Eleven octal digits hold values up to 2^33 - 1; a larger or negative size needs the binary
  // form.
  if (size >= 0 && size < (std::int64_t{1} << 33)) {
    PutOctal(field, 12, static_cast<std::uint64_t>(size));
    return;
  }
  // Base-256: two's complement big-endian with the high bit of the first
  // byte set (0xff... for negative values).
  auto v = static_cast<std::uint64_t>(size);
  // The eight value bytes fill positions 4 to 11 and the sign fills 1 to 3. For 2^33 that gives
  // 0x80 first, 0x02 at position 7 and zeros elsewhere; -1 gives twelve 0xff bytes.
  for (int i = 11; i >= 4; --i) {
    field[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  const char fill = size < 0 ? static_cast<char>(0xff) : 0;
  for (int i = 1; i < 4; ++i) field[i] = fill;
  field[0] = static_cast<char>(size < 0 ? 0xff : 0x80);
}

}  // namespace

std::string BuildTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512];
    std::memset(h, 0, sizeof h);
    // A name of exactly 100 bytes fills its field without a NUL, which the format allows.
    if (e.name.size() > 100) throw std::runtime_error("name too long for the test builder");
    std::memcpy(h, e.name.data(), e.name.size());
    PutOctal(h + 100, 8, 0600);
    PutOctal(h + 108, 8, 0);
    PutOctal(h + 116, 8, 0);
    // A declared size changes the header alone. The content and its padding below follow the real
    // length, so a reader that trusts the header looks for the next one in the wrong place.
    PutSize(h + 124, e.declaredSize.value_or(static_cast<std::int64_t>(e.content.size())));
    PutOctal(h + 136, 12, 1700000000);
    h[156] = e.type;
    std::memcpy(h + 157, e.linkName.data(), std::min<std::size_t>(e.linkName.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken over the header with its own field as spaces, so this comes after the
    // other fields are set. The largest sum, 512 * 255, still fits six octal digits.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, sizeof h);
    out += e.content;
    // Pads to a full block: 5 bytes get 507 zeros. The outer remainder keeps empty or exactly
    // filled content from getting an extra block.
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Sized for the worst case, because the single deflate call below must finish the stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void WriteTarGz(const std::filesystem::path& file, const std::vector<TarEntry>& entries) {
  WriteFile(file, Gzip(BuildTar(entries)));
}

std::vector<ReadEntry> ReadTarGz(const std::filesystem::path& file) {
  // The deleter frees the reader on the throwing paths too.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 65536) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  std::vector<ReadEntry> out;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive warnings also end up here, so an entry read with reservations counts as a
    // failure.
    if (rc != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    ReadEntry r;
    r.name = archive_entry_pathname(e);
    r.mode = archive_entry_mode(e);
    r.size = archive_entry_size(e);
    r.uid = archive_entry_uid(e);
    r.gid = archive_entry_gid(e);
    r.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    r.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    r.mtime = archive_entry_mtime(e);
    char buf[65536];
    for (;;) {
      const auto n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error(archive_error_string(a.get()));
      if (n == 0) break;
      r.content.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tivel::testing
