// Images of bitmap jobs decoded with WIC (BMP, PNG, JPEG and every other format the system has a
// codec for) into 32-bit BGR pixels, top row first, ready for StretchDIBits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace solvanta::print::win32 {

struct TDecodedImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels; // Width * Height * 4 bytes, BGRX
};

// Width and height as the header of a BMP, PNG or JPEG image states them; nothing for other
// formats or a header too short to say. Read before any codec sees the bytes: some codecs (wine's
// PNG reader among them) decode the whole image as soon as they open it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> HeaderImageSize(const std::uint8_t* data,
                                                                       std::size_t size);

// Decodes the image after checking its size against maxPixels, first from its header and again
// from the codec's frame. Raises, with a text that says what is wrong, for an image beyond the
// bound, a damaged header or bytes no codec knows.
TDecodedImage DecodeBoundedImage(const std::uint8_t* data, std::size_t size,
                                 std::uint64_t maxPixels);

} // namespace solvanta::print::win32
