// Test helper: moves a file over another in one step, replacing it, as an editor saves a file.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

inline void MoveOver(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  // MinGW's std::filesystem::rename refuses an existing target; MoveFileExW replaces it. A target
  // that another process has open at that moment (a program checking its settings file) refuses
  // the move: tried again, as an editor does, for at most a second.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING))
      return;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
      throw std::runtime_error("cannot move " + from.string() + " over " + to.string() +
                               ": error " + std::to_string(error));
    }
    ::Sleep(10);
  }
#else
  std::filesystem::rename(from, to);
#endif
}

} // namespace testing_support
