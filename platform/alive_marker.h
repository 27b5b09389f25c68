// Markers whose existence means "alive": a server's listen marker, a running program's marker.
// A marker exists exactly while at least one process holds it, and it disappears when its
// holder dies, however it dies, so a dead holder is never reported as alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class TAliveMarker {
public:
  TAliveMarker();
  ~TAliveMarker();
  TAliveMarker(const TAliveMarker&) = delete;
  TAliveMarker& operator=(const TAliveMarker&) = delete;

  // Holds the marker of this name (several holders may hold one name at once).
  // `alreadyHeld` tells whether another holder held it already, as a named mutex that
  // already existed would.
  bool Hold(std::string_view name, bool* alreadyHeld = nullptr);
  void Release();
  bool Held() const;
  const std::string& ErrorText() const { return FErrorText; }

  // Whether some process, this one included, holds the marker of this name.
  static bool Exists(std::string_view name);
  // Removes the marker's file when nobody holds it (its holder died without releasing it);
  // true when it was removed. A marker somebody holds, or takes meanwhile, stays.
  static bool Withdraw(std::string_view name);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FErrorText;
};

// Asks again and again whether one marker exists, cheaply: the marker's file stays open between
// the questions, so asking about a live holder costs one system call.
class TAliveProbe {
public:
  explicit TAliveProbe(std::string name);
  ~TAliveProbe();
  TAliveProbe(const TAliveProbe&) = delete;
  TAliveProbe& operator=(const TAliveProbe&) = delete;

  bool Exists();
  const std::string& Name() const { return FName; }

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FName;
};

} // namespace platform
