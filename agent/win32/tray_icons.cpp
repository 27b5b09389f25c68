// Compiled with GDI (-UNOGDI): the icons are read and made through device-independent bitmaps.
#include "agent/win32/tray_icons.h"

#include "runtime/log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pylox {

namespace {

// Top-down rows of 0xAARRGGBB (BGRA in memory), alpha not premultiplied, as icons keep it.
using TPixels = std::vector<std::uint32_t>;

BITMAPINFO TopDown32(int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The icon's pixels with their alpha: an icon without an alpha channel has it from its mask.
// Empty where the icon cannot be read at that size.
TPixels ReadPixels(HICON icon, int size) {
  ICONINFO parts{};
  if (icon == nullptr || !GetIconInfo(icon, &parts)) return {};
  TPixels colour(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  TPixels mask(colour.size());
  BITMAP shape{};
  bool read = false;
  if (parts.hbmColor != nullptr && GetObjectW(parts.hbmColor, sizeof shape, &shape) != 0 &&
      shape.bmWidth == size && shape.bmHeight == size) {
    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info = TopDown32(size);
    read = GetDIBits(dc, parts.hbmColor, 0, static_cast<UINT>(size), colour.data(), &info,
                     DIB_RGB_COLORS) == size;
    info = TopDown32(size);
    read = read && parts.hbmMask != nullptr &&
           GetDIBits(dc, parts.hbmMask, 0, static_cast<UINT>(size), mask.data(), &info,
                     DIB_RGB_COLORS) == size;
    DeleteDC(dc);
  }
  // GetIconInfo hands out copies of the icon's bitmaps.
  if (parts.hbmColor != nullptr) DeleteObject(parts.hbmColor);
  if (parts.hbmMask != nullptr) DeleteObject(parts.hbmMask);
  if (!read) return {};
  const bool hasAlpha =
      std::any_of(colour.begin(), colour.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
  if (!hasAlpha) {
    // A set mask bit (white) is a transparent pixel.
    for (std::size_t i = 0; i < colour.size(); ++i)
      colour[i] = (mask[i] & 0xFFFFFFu) != 0 ? 0u : (colour[i] | 0xFF000000u);
  }
  return colour;
}

// The state's mark over the picture, where the Linux tray draws it: a disc of half the icon's
// side in the lower right corner, filled with the state's colour and ringed in white so that it
// stands out from the picture and from a dark taskbar alike. Antialiased by sampling each pixel
// on a grid, as the Linux one is drawn antialiased.
void DrawMark(TPixels& pixels, int size, std::uint32_t rgb) {
  const double diameter = size * 0.5;
  const double radius = diameter / 2;
  const double centre = size - radius - 0.5;
  const double halfPen = std::max(1.0, size / 16.0) / 2;
  constexpr int GRID = 8;
  const double fill[3] = {static_cast<double>((rgb >> 16) & 0xFF),
                          static_cast<double>((rgb >> 8) & 0xFF), static_cast<double>(rgb & 0xFF)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int ring = 0, inside = 0;
      for (int sy = 0; sy < GRID; ++sy) {
        for (int sx = 0; sx < GRID; ++sx) {
          const double dx = x + (sx + 0.5) / GRID - centre;
          const double dy = y + (sy + 0.5) / GRID - centre;
          const double distance = std::sqrt(dx * dx + dy * dy);
          if (std::abs(distance - radius) <= halfPen)
            ++ring;
          else if (distance < radius)
            ++inside;
        }
      }
      if (ring + inside == 0) continue;
      // The mark (premultiplied) over the picture (straight alpha).
      const double markAlpha = static_cast<double>(ring + inside) / (GRID * GRID);
      std::uint32_t& pixel = pixels[static_cast<std::size_t>(y * size + x)];
      const double baseAlpha = static_cast<double>(pixel >> 24) / 255;
      const double alpha = markAlpha + baseAlpha * (1 - markAlpha);
      std::uint32_t out = static_cast<std::uint32_t>(std::lround(alpha * 255)) << 24;
      for (int channel = 0; channel < 3; ++channel) {
        const int shift = 16 - 8 * channel;
        const double mark = (ring * 255.0 + inside * fill[channel]) / (GRID * GRID);
        const double base = static_cast<double>((pixel >> shift) & 0xFF);
        const double value = (mark + base * baseAlpha * (1 - markAlpha)) / alpha;
        out |= static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 255L)) << shift;
      }
      pixel = out;
    }
  }
}

// An icon of the pixels: a 32-bit colour bitmap with the alpha, and the mask for whoever draws
// without alpha (set where a pixel is fully transparent). CreateIconIndirect copies both.
HICON MakeIcon(const TPixels& pixels, int size) {
  BITMAPINFO info = TopDown32(size);
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (colour == nullptr || bits == nullptr) {
    if (colour != nullptr) DeleteObject(colour);
    return nullptr;
  }
  auto* target = static_cast<std::uint32_t*>(bits);
  // Rows of a monochrome bitmap are padded to 16 bits.
  const std::size_t stride = static_cast<std::size_t>((size + 15) / 16) * 2;
  std::vector<unsigned char> maskBits(stride * static_cast<std::size_t>(size), 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint32_t pixel = pixels[static_cast<std::size_t>(y * size + x)];
      const bool clear = (pixel >> 24) == 0;
      target[y * size + x] = clear ? 0u : pixel;
      if (clear)
        maskBits[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x / 8)] |=
            static_cast<unsigned char>(0x80u >> (x % 8));
    }
  }
  GdiFlush();
  HBITMAP mask = CreateBitmap(size, size, 1, 1, maskBits.data());
  HICON icon = nullptr;
  if (mask != nullptr) {
    ICONINFO parts{};
    parts.fIcon = TRUE;
    parts.hbmMask = mask;
    parts.hbmColor = colour;
    icon = CreateIconIndirect(&parts);
    DeleteObject(mask);
  }
  DeleteObject(colour);
  return icon;
}

constexpr TTrayState STATES[] = {TTrayState::Stopped, TTrayState::Listening, TTrayState::Connected,
                                 TTrayState::Printing};

} // namespace

std::uint32_t TrayStateColor(TTrayState state) {
  switch (state) {
  case TTrayState::Stopped:
    return 0x8A8A8A;
  case TTrayState::Listening:
    return 0xF2B134;
  case TTrayState::Connected:
    return 0x2EA043;
  case TTrayState::Printing:
    return 0x2F7DE1;
  }
  return 0x8A8A8A;
}

TTrayIcons::TTrayIcons(HINSTANCE module, int iconResource, int size) : FSize(std::max(size, 8)) {
  HICON own = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(iconResource), IMAGE_ICON,
                                            FSize, FSize, LR_DEFAULTCOLOR));
  TPixels picture = ReadPixels(own, FSize);
  if (own != nullptr) DestroyIcon(own);
  if (picture.empty()) {
    // The stock icon is shared: not destroyed.
    tolvik::LogWarning("The Agent's icon is not in the program: the tray shows the stock one");
    picture = ReadPixels(static_cast<HICON>(LoadImageW(nullptr, IDI_APPLICATION, IMAGE_ICON, FSize,
                                                       FSize, LR_SHARED)),
                         FSize);
  }
  if (picture.empty())
    picture.assign(static_cast<std::size_t>(FSize) * static_cast<std::size_t>(FSize), 0);
  for (TTrayState state : STATES) {
    TPixels pixels = picture;
    DrawMark(pixels, FSize, TrayStateColor(state));
    FIcons[static_cast<std::size_t>(state)] = MakeIcon(pixels, FSize);
  }
}

TTrayIcons::~TTrayIcons() {
  for (HICON icon : FIcons)
    if (icon != nullptr) DestroyIcon(icon);
}

HICON TTrayIcons::Icon(TTrayState state) const {
  return FIcons[static_cast<std::size_t>(state)];
}

} // namespace pylox
