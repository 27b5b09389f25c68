#include "print/win32/image_decode.h"

#include "print/print_config.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"

#include <wincodec.h>

#include <cstring>
#include <limits>

namespace solvanta::print::win32 {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// The COM object released with its scope.
template <typename T> class TCom {
public:
  TCom() = default;
  ~TCom() {
    if (FPtr != nullptr) FPtr->Release();
  }
  TCom(const TCom&) = delete;
  TCom& operator=(const TCom&) = delete;
  T** Out() { return &FPtr; }
  T* operator->() const { return FPtr; }
  T* Get() const { return FPtr; }

private:
  T* FPtr = nullptr;
};

// COM on this thread for the scope of a call; a thread that has it in another apartment
// already keeps it.
class TComScope {
public:
  TComScope() : FResult(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~TComScope() {
    if (SUCCEEDED(FResult)) ::CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

private:
  HRESULT FResult;
};

void Check(HRESULT result, const char* what) {
  if (FAILED(result))
    throw tolvik::Exception(tolvik::Format("%s (WIC error 0x%.8x)", what,
                                           static_cast<unsigned>(result)));
}

void CheckBound(std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels) {
  if (w * h > maxPixels)
    throw tolvik::Exception(tolvik::Format(
        "The image is %llu x %llu pixels, more than the bound of %llu pixels (%s)",
        static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
        static_cast<unsigned long long>(maxPixels), CFG_MAX_IMAGE_PIXELS));
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> HeaderImageSize(const std::uint8_t* data,
                                                                       std::size_t size) {
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 24 && std::memcmp(data, kPng, 8) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0)
    return std::make_pair(Be32(data + 16), Be32(data + 20));
  if (size >= 26 && data[0] == 'B' && data[1] == 'M') {
    const std::uint32_t header = Le32(data + 14);
    if (header == 12) // OS/2 BITMAPCOREHEADER: 16-bit sizes
      return std::make_pair(std::uint32_t{data[18]} | (std::uint32_t{data[19]} << 8),
                            std::uint32_t{data[20]} | (std::uint32_t{data[21]} << 8));
    const auto w = static_cast<std::int32_t>(Le32(data + 18));
    const auto h = static_cast<std::int32_t>(Le32(data + 22));
    // A negative height is a top-down image.
    const auto abs = [](std::int32_t v) {
      return v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))
                   : static_cast<std::uint32_t>(v);
    };
    return std::make_pair(abs(w), abs(h));
  }
  if (size >= 4 && data[0] == 0xff && data[1] == 0xd8) {
    // Walk the markers to the first start of frame (SOF0..SOF15 but DHT, JPG and DAC).
    std::size_t at = 2;
    while (at + 4 <= size) {
      if (data[at] != 0xff) return std::nullopt;
      const std::uint8_t marker = data[at + 1];
      if (marker == 0xff) {
        ++at;
        continue;
      }
      if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
        at += 2;
        continue;
      }
      const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
      if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
          marker != 0xcc) {
        if (at + 9 > size || length < 7) return std::nullopt;
        const std::uint32_t h = (std::uint32_t{data[at + 5]} << 8) | data[at + 6];
        const std::uint32_t w = (std::uint32_t{data[at + 7]} << 8) | data[at + 8];
        return std::make_pair(w, h);
      }
      if (marker == 0xd9 || marker == 0xda || length < 2) return std::nullopt;
      at += 2 + length;
    }
  }
  return std::nullopt;
}

TDecodedImage DecodeBoundedImage(const std::uint8_t* data, std::size_t size,
                                 std::uint64_t maxPixels) {
  if (size > std::numeric_limits<DWORD>::max())
    throw tolvik::Exception("The image is too large to be read");
  if (const auto dims = HeaderImageSize(data, size)) {
    if (dims->first == 0 || dims->second == 0)
      throw tolvik::Exception("The image header is damaged: its size cannot be read");
    CheckBound(dims->first, dims->second, maxPixels);
  }
  TComScope com;
  TCom<IWICImagingFactory> factory;
  Check(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                           IID_PPV_ARGS(factory.Out())),
        "The image codecs cannot be loaded");
  TCom<IWICStream> stream;
  Check(factory->CreateStream(stream.Out()), "The image cannot be read");
  Check(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size)),
        "The image cannot be read");
  TCom<IWICBitmapDecoder> decoder;
  const HRESULT opened = factory->CreateDecoderFromStream(
      stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Out());
  if (opened == WINCODEC_ERR_COMPONENTNOTFOUND) throw tolvik::Exception("Unsupported image format");
  Check(opened, "The image cannot be decoded");
  TCom<IWICBitmapFrameDecode> frame;
  Check(decoder->GetFrame(0, frame.Out()), "The image cannot be decoded");
  UINT w = 0;
  UINT h = 0;
  Check(frame->GetSize(&w, &h), "The image header is damaged: its size cannot be read");
  if (w == 0 || h == 0)
    throw tolvik::Exception("The image header is damaged: its size cannot be read");
  CheckBound(w, h, maxPixels);
  if (w > static_cast<UINT>(std::numeric_limits<int>::max() / 4) ||
      h > static_cast<UINT>(std::numeric_limits<int>::max()))
    throw tolvik::Exception("The image is too large to be drawn");
  TCom<IWICFormatConverter> converter;
  Check(factory->CreateFormatConverter(converter.Out()), "The image cannot be decoded");
  Check(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom),
        "The image cannot be converted");
  TDecodedImage image;
  image.Width = static_cast<int>(w);
  image.Height = static_cast<int>(h);
  const UINT stride = w * 4;
  const std::uint64_t bytes = std::uint64_t{stride} * h;
  if (bytes > std::numeric_limits<UINT>::max())
    throw tolvik::Exception("The image is too large to be drawn");
  image.Pixels.resize(static_cast<std::size_t>(bytes));
  Check(converter->CopyPixels(nullptr, stride, static_cast<UINT>(bytes), image.Pixels.data()),
        "The image cannot be decoded");
  return image;
}

} // namespace solvanta::print::win32
