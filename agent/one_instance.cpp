#include "agent/one_instance.h"

#include "platform/alive_marker.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tolvik {

namespace {

// A marker name must fit in one file name; names longer than this keep their first part and add
// a digest of the whole, so two different names still give two different markers.
constexpr std::size_t MARKER_NAME_KEEP = 200;

std::mutex GLock;
std::unique_ptr<platform::TAliveMarker> GMarker;

std::string MarkerName(const std::string& name) {
  if (name.size() <= MARKER_NAME_KEEP) return name;
  std::uint64_t hash = 14695981039346656037ull; // FNV-1a
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return name.substr(0, MARKER_NAME_KEEP) +
         Format("_%016llx", static_cast<unsigned long long>(hash));
}

} // namespace

std::string InstanceName(const std::string& source) {
  QString text = QString::fromUtf8(source.data(), static_cast<qsizetype>(source.size()));
  text.remove(QChar(' '));
  QByteArray name = text.toLower().toUtf8().toBase64();
  name.replace('/', '_').replace('+', '_');
  return name.toStdString();
}

bool RegisterInstance(bool useCommandLine, bool global) {
  std::string source = useCommandLine ? platform::ProcessCommandLine() : std::string();
  if (source.empty()) source = std::filesystem::path(platform::ProgramPath()).filename().string();
  return HoldInstanceName(InstanceName(source), global);
}

bool HoldInstanceName(const std::string& name, bool global) {
  bool result = false;
  if (name.size() <= INSTANCE_NAME_MAX) {
    std::lock_guard guard(GLock);
    auto marker = std::make_unique<platform::TAliveMarker>();
    bool alreadyHeld = false;
    const std::string markerName = (global ? "Global\\" : "") + MarkerName(name);
    if (marker->Hold(markerName, &alreadyHeld)) {
      result = !alreadyHeld;
      // Held in either case, as a named object once opened stays open until the end.
      GMarker = std::move(marker);
    } else {
      LogWarning("RegisterInstance: " + marker->ErrorText());
    }
  }
  LogMessage(Format("RegisterInstance %s Result:%s", name.c_str(), result ? "True" : "False"));
  return result;
}

void ReleaseInstance() {
  std::lock_guard guard(GLock);
  if (GMarker) GMarker->Release();
  GMarker.reset();
}

} // namespace tolvik
