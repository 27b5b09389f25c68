// XPS documents made by the tests: a package of stored (uncompressed) zip entries with one fixed
// page, and PNG images whose header may declare any size while the file stays small.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace print_test {

// A zip archive whose entries are stored uncompressed, enough for an XPS package.
class TStoredZip {
public:
  void Add(const std::string& name, const std::string& bytes) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    FCentral += Header(0x02014b50, name, bytes, crc, true) +
                Le32(static_cast<std::uint32_t>(FData.size())) + name;
    FData += Header(0x04034b50, name, bytes, crc, false) + name + bytes;
    ++FCount;
  }
  std::string Bytes() const {
    return FData + FCentral + Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(FCount) + Le16(FCount) +
           Le32(static_cast<std::uint32_t>(FCentral.size())) +
           Le32(static_cast<std::uint32_t>(FData.size())) + Le16(0);
  }

private:
  static std::string Le16(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
  static std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
  // Local header (without name) or central entry (without offset and name).
  static std::string Header(std::uint32_t signature, const std::string& name,
                            const std::string& bytes, std::uint32_t crc, bool central) {
    std::string h = Le32(signature);
    if (central) h += Le16(20);
    h += Le16(20) + Le16(0) + Le16(0) + Le16(0) + Le16(0x21) + Le32(crc) +
         Le32(static_cast<std::uint32_t>(bytes.size())) +
         Le32(static_cast<std::uint32_t>(bytes.size())) +
         Le16(static_cast<std::uint32_t>(name.size())) + Le16(0);
    if (central) h += Le16(0) + Le16(0) + Le16(0) + Le32(0);
    return h;
  }
  std::string FData, FCentral;
  std::uint32_t FCount = 0;
};

// A black grey-scale PNG of width × height pixels. Its rows deflate to almost nothing: 16000 ×
// 16000 pixels take about 250 KB, and whoever decodes it needs width × height × 4 bytes.
inline std::string MakePng(std::uint32_t width, std::uint32_t height) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF),
                       char(v & 0xFF)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::string row(width + 1, '\0'); // filter byte 0, then one byte per pixel
  std::string idat;
  std::vector<unsigned char> out(1 << 16);
  const auto pump = [&](int flush) {
    int rc = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    pump(Z_NO_FLUSH);
  }
  pump(Z_FINISH);
  deflateEnd(&z);
  const std::string header = be32(width) + be32(height) + std::string{8, 0, 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", idat) + chunk("IEND", "");
}

// An XPS package of one Letter page: pageContent is what the FixedPage holds, resource the one
// file it refers to as "/Resources/<name>", typed by its extension's content type.
inline std::string MakeXpsPackage(const std::string& pageContent, const std::string& resourceName,
                                  const std::string& resource, const std::string& extension,
                                  const std::string& contentType) {
  const std::string ns = "http://schemas.microsoft.com/xps/2005/06";
  TStoredZip zip;
  zip.Add("[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"fdseq\" "
          "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
          "<Default Extension=\"fdoc\" "
          "ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
          "<Default Extension=\"fpage\" "
          "ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
          "<Default Extension=\"" +
              extension + "\" ContentType=\"" + contentType +
              "\"/>"
              "</Types>");
  zip.Add("_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"R0\" Target=\"/FixedDocSeq.fdseq\" "
          "Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\"/>"
          "</Relationships>");
  zip.Add("FixedDocSeq.fdseq", "<FixedDocumentSequence xmlns=\"" + ns +
                                   "\"><DocumentReference Source=\"/Documents/1/FixedDoc.fdoc\"/>"
                                   "</FixedDocumentSequence>");
  zip.Add("Documents/1/FixedDoc.fdoc", "<FixedDocument xmlns=\"" + ns +
                                           "\"><PageContent Source=\"Pages/1.fpage\"/>"
                                           "</FixedDocument>");
  zip.Add("Documents/1/Pages/1.fpage", "<FixedPage Width=\"816\" Height=\"1056\" xmlns=\"" + ns +
                                           "\" xml:lang=\"en-US\">" + pageContent + "</FixedPage>");
  zip.Add("Resources/" + resourceName, resource);
  return zip.Bytes();
}

// An XPS document of one Letter page filled with the PNG image.
inline std::string MakeXpsWithImage(const std::string& png, std::uint32_t width,
                                    std::uint32_t height) {
  return MakeXpsPackage("<Path Data=\"M 0,0 L 816,0 816,1056 0,1056 Z\"><Path.Fill>"
                        "<ImageBrush ImageSource=\"/Resources/image.png\" Viewbox=\"0,0," +
                            std::to_string(width) + "," + std::to_string(height) +
                            "\" ViewboxUnits=\"Absolute\" Viewport=\"0,0,816,1056\" "
                            "ViewportUnits=\"Absolute\"/></Path.Fill></Path>",
                        "image.png", png, "png", "image/png");
}

} // namespace print_test
