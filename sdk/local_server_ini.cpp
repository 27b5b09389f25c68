/*
 * Applies a change to the shared settings by loading them, editing them in memory, saving to a
 * temporary file and renaming it over the old one. UpdateLocalServerIni holds a mutex and then the
 * process lock through all of these steps. LoadLocalServerIni takes neither, so the update can
 * call it while holding both.
 */
#include "sdk/local_server_ini.h"

#include "platform/files.h"
#include "platform/process_lock.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace pylox {

namespace {

constexpr int CSIDL_APPDATA = 0x1A;
constexpr std::uint32_t kLockTimeoutMs = 30000;

// Threads of this process queue here first: the process lock is not re-entrant.
std::mutex GWriterLock;

class TIniWriterLock {
public:
  TIniWriterLock() {
    if (!FLock.Open(LOCAL_SERVER_INI_LOCK))
      throw tolvik::Exception("LocalServer.ini lock cannot be opened: " + FLock.ErrorText());
    const platform::TLockResult result = FLock.Acquire(kLockTimeoutMs);
    // A lock left by a writer that died is accepted: the rename comes last, so that writer's
    // unfinished save went to the temporary file.
    if (result != platform::TLockResult::Acquired &&
        result != platform::TLockResult::AcquiredOwnerDied)
      throw tolvik::Exception("LocalServer.ini is locked by another writer");
  }
  // Not run when the constructor throws, so a lock that was never acquired is not released here.
  ~TIniWriterLock() { FLock.Release(); }
  TIniWriterLock(const TIniWriterLock&) = delete;
  TIniWriterLock& operator=(const TIniWriterLock&) = delete;

private:
  platform::TProcessLock FLock;
};

} // namespace

std::string GetCfgfileName() {
  const std::string appData = platform::ShellFolderPath(CSIDL_APPDATA);
  if (appData.empty()) throw tolvik::Exception("The application data folder is not known");
  const std::filesystem::path folder = std::filesystem::path(appData) / "Solvanta";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The error decides, since create_directories also returns false for a folder that already
  // exists.
  if (error)
    throw tolvik::Exception("Cannot create the folder " + folder.string() + ": " + error.message());
  const std::string file = (folder / "LocalServer.ini").string();
  tolvik::LogMessage(tolvik::Format("GetCfgfileName: %s", file.c_str()));
  return file;
}

void LoadLocalServerIni(platform::TIniFile& ini) {
  const std::string file = GetCfgfileName();
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return;
  if (ini.LoadFile(file.c_str()) < 0) throw tolvik::Exception("Cannot read " + file);
}

void UpdateLocalServerIni(const std::function<void(platform::TIniFile&)>& change) {
  std::lock_guard local(GWriterLock);
  TIniWriterLock lock;
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // An exception from change leaves the file as it was. Calling UpdateLocalServerIni from inside
  // it would lock GWriterLock twice on one thread.
  change(ini);
  const std::string file = GetCfgfileName();
  // Same folder as the target, so the rename stays within one directory; the locks let writers
  // share this fixed name.
  const std::string temp = file + ".tmp";
  if (ini.SaveFile(temp.c_str()) < 0) throw tolvik::Exception("Cannot write " + temp);
  std::error_code error;
  std::filesystem::rename(temp, file, error);
  if (error) throw tolvik::Exception("Cannot replace " + file + ": " + error.message());
}

} // namespace pylox
