/*
 * Keeps the digests of each session's secrets and one admin token as small private files, shared
 * between processes through the folder alone. Open has to succeed first: it checks the folders,
 * makes or reads the token and sets FDir, from which the other methods build their paths. Create
 * hashes two fresh secrets into a record, puts it in place in one step and hands the plain secrets
 * back. Find reads a record again when the file's identity or time differs from its cache entry,
 * so a change by another process needs no message.
 */
#include "gateway/server/session_store.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace gateway {

namespace {

constexpr const char* RECORD_SUFFIX = ".session";
constexpr const char* ADMIN_TOKEN_FILE = "admin.token";
constexpr std::size_t SECRET_BYTES = 32;
// Two characters for each of SECRET_BYTES. A SHA-256 digest is 32 bytes as well, so IsHex64 serves
// both tokens and digests.
constexpr std::size_t HEX_CHARS = 64;
// A record or token is a few lines; anything bigger is not one of ours.
constexpr std::size_t MAX_FILE_BYTES = 4096;

// The high half of a byte goes first: 0xA7 becomes "a7".
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

bool IsHex64(const std::string& text) {
  return text.size() == HEX_CHARS && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The folder exists (made 0700 when it did not), is a folder, is the user's and is closed to
// group and others.
bool PrivateFolder(const std::string& path, std::string& error) {
  // EEXIST goes on to the checks below, because a folder made earlier or by another process has to
  // pass them too.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Errno("cannot make the state folder " + path);
    return false;
  }
  struct stat info {};
  // lstat looks at the name itself, so a link to a folder fails S_ISDIR instead of passing with
  // its target's owner and mode.
  if (::lstat(path.c_str(), &info) != 0) {
    error = Errno("cannot read " + path);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    error = path + " is not a folder (a state folder must be a real folder, not a link)";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    error = path + " belongs to another user; the state folder must be the gateway user's own";
    return false;
  }
  // 077 covers the bits of group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = path + " is open to group or others (mode " + mode +
            "); the state folder must be the user's alone (chmod 700)";
    return false;
  }
  return true;
}

// Reads a small file of the user's alone; false (errno set) when it is missing, not a plain file
// of the user's, open to others, or too big.
bool ReadPrivateFile(const std::string& path, std::string& text, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The checks are made on the open descriptor, so they hold for the very file that is read, even
  // if the name is moved to another file meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 077) == 0 && static_cast<std::size_t>(info.st_size) <= MAX_FILE_BYTES;
  if (!ok) errno = EPERM;
  text.clear();
  char buffer[MAX_FILE_BYTES];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may grow after fstat, so the limit is kept while reading as well.
    if (text.size() > MAX_FILE_BYTES) ok = false;
  }
  ::close(fd);
  return ok;
}

// write may take just part of the text; done marks where the next call goes on.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Lines with other keys are skipped and a repeated key takes its last value. A missing key leaves
// its digest empty, which fails IsHex64; record may then be half filled, so it counts only when
// the result is true. A record from Create has 10 + 64 + 1 + 5 + 64 + 1 = 145 bytes.
bool ParseRecord(const std::string& text, TSessionRecord& record) {
  const std::string connector = "connector=";
  const std::string page = "page=";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind(connector, 0) == 0) record.ConnectorDigest = line.substr(connector.size());
    if (line.rfind(page, 0) == 0) record.PageDigest = line.substr(page.size());
    start = end + 1;
  }
  return IsHex64(record.ConnectorDigest) && IsHex64(record.PageDigest);
}

} // namespace

// Throws when the system gives no random bytes, so no caller goes on with a weak secret; Open and
// Create can therefore throw as well as return false.
std::string NewSecret() {
  unsigned char bytes[SECRET_BYTES];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(Errno("no random bytes from the system"));
    got += static_cast<std::size_t>(n);
  }
  return Hex(bytes, sizeof bytes);
}

std::string Sha256Hex(const std::string& text) {
  // fromRawData borrows the bytes without copying them, which is enough because text outlives the
  // call.
  const QByteArray digest = QCryptographicHash::hash(
      QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
      QCryptographicHash::Sha256);
  return Hex(reinterpret_cast<const unsigned char*>(digest.constData()),
             static_cast<std::size_t>(digest.size()));
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differing bits are gathered and the loop has no early exit: "c" against "d" gives 0x63 ^ 0x64
  // = 0x07, and later equal characters cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string DefaultStateDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is passed over, as it would make the folder depend on where the
  // gateway was started.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/solvanta-gateway";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/state/solvanta-gateway";
  return {};
}

bool TSessionStore::Open(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no state folder: give --state DIR (neither XDG_STATE_HOME nor HOME is set)";
    return false;
  }
  std::string path = dir;
  // With a trailing slash lstat would follow a link, and the parent would be cut off at the wrong
  // place. A lone "/" stays.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  // The folders above it are made as usual; only the state folder itself must be private.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ignored; // a parent that cannot be made shows as the folder's own error
    std::filesystem::create_directories(path.substr(0, slash), ignored);
  }
  // The order matters: sessions/ is made only after the folder around it has passed.
  if (!PrivateFolder(path, error) || !PrivateFolder(path + "/sessions", error)) return false;
  FDir = path;

  const std::string tokenPath = path + "/" + ADMIN_TOKEN_FILE;
  // Made exclusively: of two gateways starting together on one folder, one writes it and the
  // other reads what was written.
  const int fd = ::open(tokenPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd >= 0) {
    const std::string token = NewSecret();
    const bool wrote = WriteAll(fd, token + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written token is removed; left behind, it would make the next start skip the making
    // and then fail the check for 64 characters.
    if (!wrote) {
      error = Errno("cannot write " + tokenPath);
      ::unlink(tokenPath.c_str());
      return false;
    }
  } else if (errno != EEXIST) {
    error = Errno("cannot make " + tokenPath);
    return false;
  }
  std::string text;
  struct stat info {};
  // A token being written by another gateway this instant is read again shortly.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!ReadPrivateFile(tokenPath, text, info)) {
      error = Errno("cannot read " + tokenPath + " (it must be a file of the user's alone)");
      return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (IsHex64(text)) break;
    ::usleep(20000);
  }
  // Reached after a good read or after 50 tries 20 ms apart, about one second. A token made above
  // is read back by the same way.
  if (!IsHex64(text)) {
    error = tokenPath + " does not hold an admin token (64 hex characters)";
    return false;
  }
  FAdminToken = text;
  return true;
}

// The id is joined in as it stands, so callers must pass one without "/".
std::string TSessionStore::RecordPath(const std::string& sessionId) const {
  // The suffix keeps the ids "." and ".." from naming folders.
  return FDir + "/sessions/" + sessionId + RECORD_SUFFIX;
}

std::optional<TSessionRecord> TSessionStore::Find(const std::string& sessionId) {
  const std::string path = RecordPath(sessionId);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    FCache.erase(sessionId);
    return std::nullopt;
  }
  const auto cached = FCache.find(sessionId);
  // A record renewed by rename is a new file, so its inode or its time differs and the entry is
  // not used.
  if (cached != FCache.end() && cached->second.Device == info.st_dev &&
      cached->second.Inode == info.st_ino &&
      cached->second.Modified.tv_sec == info.st_mtim.tv_sec &&
      cached->second.Modified.tv_nsec == info.st_mtim.tv_nsec)
    return cached->second.Record;
  std::string text;
  TSessionRecord record;
  // info is filled again from the opened file, so the cache entry describes the text that was read
  // even if the record was replaced after stat. A record that cannot be used counts as an unknown
  // id and is not cached.
  if (!ReadPrivateFile(path, text, info) || !ParseRecord(text, record)) {
    FCache.erase(sessionId);
    return std::nullopt;
  }
  FCache[sessionId] = {static_cast<unsigned long long>(info.st_dev),
                       static_cast<unsigned long long>(info.st_ino), info.st_mtim, record};
  return record;
}

bool TSessionStore::Create(const std::string& sessionId, bool replace, TSessionSecrets& secrets,
                           std::string& error) {
  const std::string path = RecordPath(sessionId);
  TSessionSecrets fresh{NewSecret(), NewSecret()};
  const std::string text =
      "connector=" + Sha256Hex(fresh.Connector) + "\npage=" + Sha256Hex(fresh.Page) + "\n";
  // Written aside and moved in whole, so that a gateway reading the folder meanwhile sees the old
  // record or the new one, never a part. "~" is in no session id.
  const std::string temporary = FDir + "/sessions/~" + sessionId + "." + NewSecret().substr(0, 8);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    error = Errno("cannot write in " + FDir + "/sessions");
    return false;
  }
  // Synced before it gets its real name, so that a crash does not leave a record name on unwritten
  // contents.
  const bool wrote = WriteAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!wrote) {
    error = Errno("cannot write " + temporary);
    ::unlink(temporary.c_str());
    return false;
  }
  // Without replace the record is linked in, which fails at once for an id that exists, also
  // when another process creates the same id at the same moment.
  const bool placed = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                              : ::link(temporary.c_str(), path.c_str()) == 0;
  const int placeErrno = errno;
  // After link the file has two names and the temporary one must go; after a successful rename it
  // is gone already.
  if (!replace || !placed) ::unlink(temporary.c_str());
  if (!placed) {
    // unlink may have changed errno, and the message must tell why the placing failed.
    errno = placeErrno;
    error = placeErrno == EEXIST ? "session " + sessionId +
                                       " exists already (--replace gives it new secrets)"
                                 : Errno("cannot write " + path);
    return false;
  }
  // Handed out only now: the caller gets no secrets for a record that was not stored.
  secrets = fresh;
  return true;
}

bool TSessionStore::Delete(const std::string& sessionId, std::string& error) {
  if (::unlink(RecordPath(sessionId).c_str()) != 0) {
    error = errno == ENOENT ? "no session " + sessionId : Errno("cannot delete " + sessionId);
    return false;
  }
  // Other processes drop their own entry when stat fails in their next Find.
  FCache.erase(sessionId);
  return true;
}

std::vector<std::string> TSessionStore::List() const {
  std::vector<std::string> ids;
  DIR* folder = ::opendir((FDir + "/sessions").c_str());
  if (folder == nullptr) return ids;
  const std::string suffix = RECORD_SUFFIX;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    // The name must be longer than the suffix: "demo.session" gives "demo", while a bare
    // ".session" is left out. "~" marks Create's temporary files. Contents are not checked here.
    if (name.size() > suffix.size() && name[0] != '~' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ids.push_back(name.substr(0, name.size() - suffix.size()));
  }
  ::closedir(folder);
  std::sort(ids.begin(), ids.end());
  return ids;
}

} // namespace gateway
