// The gateway's state folder: the admin token and one record per created session, holding the
// SHA-256 digests of the session's connector and page secrets (never a secret itself). Several
// gateway processes may share one folder, so a record is looked up in the folder whenever a link
// of its session arrives (cached by the file's identity and modification time), and written by
// rename so that a reader never sees half of one.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

// 256 random bits as 64 lower-case hex characters.
std::string NewSecret();
// SHA-256 of text, 64 lower-case hex characters.
std::string Sha256Hex(const std::string& text);
// Compares two texts in time that depends only on their lengths, so that a wrong guess tells
// nothing about how much of it was right.
bool SameText(const std::string& a, const std::string& b);

// $XDG_STATE_HOME/solvanta-gateway, else ~/.local/state/solvanta-gateway; empty when neither
// variable is set.
std::string DefaultStateDir();

struct TSessionRecord {
  std::string ConnectorDigest;
  std::string PageDigest;
};

// The two secrets of a session just created: shown once, stored only as digests.
struct TSessionSecrets {
  std::string Connector;
  std::string Page;
};

class TSessionStore {
public:
  // Makes the folder (0700) and its sessions/ folder when missing, refuses one that is not the
  // user's or is open to group or others, and makes the admin token at first start. False with
  // error filled when the folder cannot be used.
  bool Open(const std::string& dir, std::string& error);

  const std::string& Dir() const { return FDir; }
  const std::string& AdminToken() const { return FAdminToken; }

  // The record of a created session as it is in the folder now; none for an unknown id.
  std::optional<TSessionRecord> Find(const std::string& sessionId);
  // Creates (or with replace, renews) a session's record with two fresh secrets. False with error
  // filled for an existing id without replace, or when the record cannot be written.
  bool Create(const std::string& sessionId, bool replace, TSessionSecrets& secrets,
              std::string& error);
  bool Delete(const std::string& sessionId, std::string& error);
  // The ids of the created sessions, sorted.
  std::vector<std::string> List() const;

private:
  std::string RecordPath(const std::string& sessionId) const;

  struct TCached {
    unsigned long long Device = 0, Inode = 0;
    timespec Modified{};
    TSessionRecord Record;
  };

  std::string FDir;
  std::string FAdminToken;
  std::map<std::string, TCached> FCache;
};

} // namespace gateway
