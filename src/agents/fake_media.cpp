#include "agents/fake_media.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace wf {

namespace {

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                     Z_BEST_SPEED);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

void FakeMedia::BE(std::string& buffer, size_t position, uint32_t value) {
  buffer[position] = static_cast<char>((value >> 24) & 0xFF);
  buffer[position + 1] = static_cast<char>((value >> 16) & 0xFF);
  buffer[position + 2] = static_cast<char>((value >> 8) & 0xFF);
  buffer[position + 3] = static_cast<char>(value & 0xFF);
}

uint32_t FakeMedia::Crc32(std::string_view first, std::string_view second) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (auto part : {first, second})
    for (unsigned char b : part)
      c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void FakeMedia::Chunk(std::string& out, std::string_view type, std::string_view data) {
  std::string head(4, '\0');
  BE(head, 0, static_cast<uint32_t>(data.size()));
  out += head;
  out += type;
  out += data;
  std::string crc(4, '\0');
  BE(crc, 0, Crc32(type, data));
  out += crc;
}

std::string FakeMedia::Png(uint32_t width, uint32_t height, uint8_t red, uint8_t green,
                           uint8_t blue) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header(13, '\0');
  BE(header, 0, width);
  BE(header, 4, height);
  header[8] = 8;  // bit depth
  header[9] = 2;  // colour type RGB; compression, filter and interlace stay 0
  Chunk(png, "IHDR", header);

  std::string row(3 * static_cast<size_t>(width) + 1, '\0');
  for (size_t x = 0; x < width; ++x) {
    row[1 + 3 * x] = static_cast<char>(red);
    row[2 + 3 * x] = static_cast<char>(green);
    row[3 + 3 * x] = static_cast<char>(blue);
  }
  std::string raw;
  raw.reserve(row.size() * height);
  for (uint32_t y = 0; y < height; ++y)
    raw += row;
  Chunk(png, "IDAT", Deflate(raw));
  Chunk(png, "IEND", {});
  return png;
}

std::string FakeMedia::Pptx() {
  static constexpr std::string_view kDecl = "<?xml version=\"1.0\"?>";
  static constexpr std::string_view kPresentationMl =
      "http://schemas.openxmlformats.org/presentationml/2006/main";
  const std::array<std::pair<const char*, std::string>, 3> entries = {{
      {"[Content_Types].xml",
       std::string(kDecl) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\" />"},
      {"ppt/presentation.xml",
       std::string(kDecl) + "<p:presentation xmlns:p=\"" + std::string(kPresentationMl) + "\" />"},
      {"ppt/slides/slide1.xml",
       std::string(kDecl) + "<p:sld xmlns:p=\"" + std::string(kPresentationMl) + "\" />"},
  }};

  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) throw std::runtime_error("cannot create a zip writer");
  // libarchive writes into a caller buffer of fixed size; a few kilobytes hold the three entries.
  std::string buffer(64 * 1024, '\0');
  size_t used = 0;
  auto check = [&](int rc) {
    if (rc != ARCHIVE_OK)
      throw std::runtime_error(std::string("zip writing failed: ") + archive_error_string(a.get()));
  };
  check(archive_write_set_format_zip(a.get()));
  check(archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used));
  for (const auto& [name, text] : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    check(archive_write_header(a.get(), entry.get()));
    if (archive_write_data(a.get(), text.data(), text.size()) !=
        static_cast<la_ssize_t>(text.size()))
      check(ARCHIVE_FATAL);
  }
  check(archive_write_close(a.get()));
  buffer.resize(used);
  return buffer;
}

std::string FakeMedia::Mp4Box() {
  std::string box(2048, '\0');
  BE(box, 0, 24);
  box.replace(4, 8, "ftypisom");
  return box;
}

}  // namespace wf
