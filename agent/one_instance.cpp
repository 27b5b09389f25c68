/*
 * Keeps one process per instance name and lets a later start ask the holder to show itself.
 * RegisterInstance derives the name, stores it in GInstanceName and has HoldInstanceName take the
 * marker. OpenShowRequests on the first start and AskRunningInstanceToShow on a later one hash
 * that stored name into the same socket path, so RegisterInstance must run before either.
 * ReleaseInstance closes the socket and then gives up the marker.
 */
#include "agent/one_instance.h"

#include "platform/alive_marker.h"
#include "platform/command_line.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace tolvik {

namespace {

// A marker name must fit in one file name; names longer than this keep their first part and add
// a digest of the whole, so two different names still give two different markers.
constexpr std::size_t MARKER_NAME_KEEP = 200;

// Guards GMarker and GInstanceName, but not GDoor, which belongs to the main thread. The socket
// functions copy the name out under the lock and do their slow work after letting go of it.
std::mutex GLock;
std::unique_ptr<platform::TAliveMarker> GMarker;
std::string GInstanceName; // the name this process asked for, held or not

constexpr const char* kShowRequest = "show\n";
constexpr const char* kShowAnswer = "ok\n";
constexpr qint64 kShowRequestMaxBytes = 16;

// FNV-1a, wrapping modulo 2^64. Two processes must get the same number for the same text, which
// std::hash does not promise.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The door of the running instance.
struct TShowDoor {
  std::unique_ptr<QLocalServer> Server;
  std::function<void()> OnShow;
  int Open = 0; // connections being read
};
std::unique_ptr<TShowDoor> GDoor;

void ServeShowRequest(TShowDoor& door, QLocalSocket* socket) {
  ++door.Open;
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  auto buffer = std::make_shared<QByteArray>();
  // A timeout, a refusal and a finished answer all end in this signal, so the count goes down in
  // one place. The socket is still emitting, hence deleteLater and not delete; the timer, its
  // child, goes with it.
  QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, &door] {
    --door.Open;
    socket->deleteLater();
  });
  QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
    LogWarning("A show request came without its line in time; its connection is closed");
    socket->abort();
  });
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, &door] {
    // Never more than one short line: whatever else arrives is not a request of the Agent's.
    buffer->append(socket->read(kShowRequestMaxBytes + 1 - buffer->size()));
    // The read above takes at most one byte past the limit, and that 17th byte is what gives an
    // overlong request away.
    if (buffer->size() > kShowRequestMaxBytes) {
      LogWarning("A show request longer than a request; its connection is closed");
      socket->abort();
      return;
    }
    if (!buffer->contains('\n')) return;
    if (*buffer != kShowRequest) {
      LogWarning("An unknown request at the show-request socket; its connection is closed");
      socket->abort();
      return;
    }
    // Answered before OnShow, because the asking process waits only SHOW_REQUEST_TIMEOUT_MS and
    // showing a window may take longer.
    socket->write(kShowAnswer);
    socket->flush();
    socket->disconnectFromServer();
    if (door.OnShow) door.OnShow();
  });
  deadline->start(SHOW_REQUEST_TIMEOUT_MS);
}

// A name of 200 bytes or fewer stays as it is; one of 260 becomes 200 + 1 + 16 = 217 bytes.
std::string MarkerName(const std::string& name) {
  if (name.size() <= MARKER_NAME_KEEP) return name;
  return name.substr(0, MARKER_NAME_KEEP) +
         Format("_%016llx", static_cast<unsigned long long>(Fnv1a(name)));
}

} // namespace

// "A b" becomes "ab" and then "YWI=". Lower case must come before base64, whose letters differ by
// case.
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
  const std::string name = InstanceName(source);
  {
    std::lock_guard guard(GLock);
    // Stored before the marker is tried, since a process that finds the name held needs it to
    // reach the holder.
    GInstanceName = (global ? "Global\\" : "") + name;
  }
  return HoldInstanceName(name, global);
}

std::string ShowRequestSocketName(const std::string& instanceName) {
  return Format("solvanta-agent-%016llx", static_cast<unsigned long long>(Fnv1a(instanceName)));
}

bool OpenShowRequests(std::function<void()> onShow) {
  std::string name;
  {
    std::lock_guard guard(GLock);
    if (!GMarker || GInstanceName.empty()) return false;
    name = GInstanceName;
  }
  const std::string path = platform::LocalSocketPath(ShowRequestSocketName(name));
  if (path.empty()) {
    LogWarning("No private folder for the show-request socket: a second start cannot reach "
               "this Agent");
    return false;
  }
  auto door = std::make_unique<TShowDoor>();
  door->OnShow = std::move(onShow);
  door->Server = std::make_unique<QLocalServer>();
  door->Server->setSocketOptions(QLocalServer::UserAccessOption);
  door->Server->setMaxPendingConnections(SHOW_REQUESTS_AT_ONCE);
  // This process holds the instance name, so a socket left there is a dead Agent's.
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!door->Server->listen(QString::fromStdString(path))) {
    LogWarning("Cannot listen for show requests at " + path + ": " +
               door->Server->errorString().toStdString());
    return false;
  }
  // The handler keeps a plain pointer: moving the unique_ptr into GDoor leaves the object where it
  // is, and the connection dies with the server the door owns.
  TShowDoor* raw = door.get();
  QObject::connect(door->Server.get(), &QLocalServer::newConnection, door->Server.get(), [raw] {
    while (QLocalSocket* socket = raw->Server->nextPendingConnection()) {
      socket->setParent(raw->Server.get());
      // Refused before ServeShowRequest, so Open was not raised and no handler is there to delete
      // the socket; that is done here.
      if (raw->Open >= SHOW_REQUESTS_AT_ONCE ||
          !platform::LocalPeerIsSameUser(
              static_cast<platform::TLocalHandle>(socket->socketDescriptor()))) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      ServeShowRequest(*raw, socket);
    }
  });
  GDoor = std::move(door);
  LogMessage("Listening for show requests at " + path);
  return true;
}

void CloseShowRequests() {
  if (!GDoor) return;
  GDoor->OnShow = nullptr;
  GDoor->Server->close();
  // The connections still being read go with the server, told nothing more of the door.
  for (QLocalSocket* socket : GDoor->Server->findChildren<QLocalSocket*>()) {
    // This is QObject::disconnect: it cuts the signal handlers, not the link. Without it abort
    // would run the disconnected handler.
    socket->disconnect();
    socket->abort();
  }
  GDoor.reset();
}

bool AskRunningInstanceToShow(int waitMs) {
  std::string name;
  {
    std::lock_guard guard(GLock);
    name = GInstanceName;
  }
  const std::string path = platform::LocalSocketPath(ShowRequestSocketName(name));
  if (name.empty() || path.empty()) return false;
  QElapsedTimer clock;
  clock.start();
  // Runs at least once, even with waitMs 0, and only a failed connect is retried. A single try may
  // block for SHOW_REQUEST_TIMEOUT_MS, so the total can pass waitMs.
  do {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path));
    if (socket.waitForConnected(SHOW_REQUEST_TIMEOUT_MS)) {
      socket.write(kShowRequest);
      QByteArray answer;
      if (socket.waitForBytesWritten(SHOW_REQUEST_TIMEOUT_MS)) {
        while (answer.size() < 3 && socket.waitForReadyRead(SHOW_REQUEST_TIMEOUT_MS))
          answer.append(socket.read(3 - answer.size()));
      }
      if (answer == kShowAnswer) return true;
      LogWarning("The running Agent did not answer the show request");
      return false;
    }
    // The first start may not be listening yet.
    QThread::msleep(100);
  } while (clock.elapsed() < waitMs);
  return false;
}

// Fails for a name over the limit, a marker error or a name already held. GInstanceName is not
// touched, so the show-request functions go on using the name from RegisterInstance.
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
  // The door goes first: once the marker is free, a new start may listen at the same path, and
  // closing a QLocalServer late could remove its socket file.
  CloseShowRequests();
  std::lock_guard guard(GLock);
  if (GMarker) GMarker->Release();
  GMarker.reset();
}

} // namespace tolvik
