// The notification-area icon of each state of the Agent: its own icon with a coloured mark in the
// lower right corner, the mark the Linux tray shows (grey not listening, yellow listening with
// nobody connected, green connected, blue printing). The four are drawn once, when the set is
// made, and freed with it: the state changes with every job, and a change only picks one.
#pragma once

#include "agent/agent_shell.h"

#include <array>
#include <cstdint>

namespace pylox {

// The mark's colour of a state, 0xRRGGBB.
std::uint32_t TrayStateColor(TTrayState state);

class TTrayIcons {
public:
  // Square icons of size pixels, from the icon resource of module (the Windows stock application
  // icon where module has none).
  TTrayIcons(HINSTANCE module, int iconResource, int size);
  ~TTrayIcons();
  TTrayIcons(const TTrayIcons&) = delete;
  TTrayIcons& operator=(const TTrayIcons&) = delete;

  // Owned by the set; null only where the system could make no icon at all.
  HICON Icon(TTrayState state) const;
  int Size() const { return FSize; }

private:
  int FSize;
  std::array<HICON, 4> FIcons{};
};

} // namespace pylox
