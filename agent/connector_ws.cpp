/*
 * Runs the WebSocket server that browsers connect to and passes packets between them and the
 * connector's owner. Starting searches for a free port and, when a registration address is set,
 * reports the found port there over HTTP. Incoming messages are decoded by the handler and
 * delivered only while the connector is active; outgoing ones go to one browser or to all of them.
 * FLock guards the server pointer and the connection list, while FRegisterLock keeps registrations
 * from overlapping.
 */
#include "agent/connector_ws.h"

#include "agent/registration_request.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <algorithm>
#include <strings.h>

namespace pylox {

using tolvik::LogMessage;
using tolvik::LogMessageFmt;

namespace {

// Query values keep the characters that need no escape (and ":" of the address); everything else,
// the separators "&", "=", "#" and "+" included, is percent-encoded. Ordinary ids pass unchanged.
std::string EncodeQueryValue(const std::string& value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned, since a negative char would index outside the hex table. "é" in
  // UTF-8 is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// A GET of url with the registration's client settings; raises with the reason on any failure,
// an error status included.
void HttpGet(const std::string& url) {
  THttpRequest request;
  request.Url = url;
  request.Headers = {{"Connection", "keep-alive"}, {"Cache-Control", "no-cache"}};
  const THttpResponse response = MakeRegistrationRequest()->Send(request);
  if (response.Status >= 400) {
    throw tolvik::Exception(
        tolvik::Format("The requested URL returned error: %d", response.Status));
  }
}

} // namespace

// --- handler -----------------------------------------------------------------------------------

bool TChannelsConnectorWSHandler::ProcessData(const std::string& connId, std::string_view data) {
  // Copies the bytes into a shared message, which a receiver can keep after the caller's buffer is
  // gone.
  return ProcessMessage(connId, std::make_shared<const std::string>(data));
}

// Returns true even for a packet that cannot be decoded: the exception is logged here and does not
// reach the server's caller, so one bad message does not end the connection through this result.
bool TChannelsConnectorWSHandler::ProcessMessage(const std::string& connId,
                                                 const solvanta::TWSMessage& message) {
  auto scope = tolvik::LogScope(this, "ProcessData");
  try {
    const std::string& data = *message;
    tolvik::LogMemory("Data", data.data(), data.size());
    TFSChannelData packet = DecodePacket(data.data(), data.size());
    LogMessageFmt("SourceId:%s Name:%s Mgr:$%.8x PacketNumber:%d Origin:%d Cmd:%d Data:%d bytes",
                  packet.SourceId.c_str(), packet.Name.c_str(), packet.MgrHandle,
                  static_cast<int>(packet.PacketNumber), static_cast<int>(packet.Origin),
                  static_cast<int>(packet.Cmd), static_cast<int>(packet.Data.size()));
    // GetActive does more than read a flag, as it may start a registration. A packet that arrives
    // while it gives false is dropped.
    if (FConnector->GetActive()) {
      FConnector->DeliverPacket(connId, packet, message);
    }
  } catch (...) {
    tolvik::LogException("TChannelsConnectorWSHandler.ProcessData");
  }
  return true;
}

// --- connector ---------------------------------------------------------------------------------

TChannelsConnectorWS::TChannelsConnectorWS() {
  SetSourceId(GetProcessIdString());
}

TChannelsConnectorWS::~TChannelsConnectorWS() {
  try {
    // Out of the check thread's list before anything of this object goes.
    if (AutoReconnect()) SetAutoReconnect(false);
    Stop();
  } catch (...) {
    tolvik::LogException("TChannelsConnectorWS.Destroy");
  }
}

// One trailing slash is removed because RegisterInstance appends "/register" to this value.
void TChannelsConnectorWS::SetRegisterInstanceURL(std::string value) {
  if (!value.empty() && value.back() == '/') value.pop_back();
  FRegisterInstanceURL = std::move(value);
}

void TChannelsConnectorWS::SetAllowedOrigins(const std::string& value) {
  FAccessPolicy->SetAllowedOrigins(SplitOriginList(value));
}

int TChannelsConnectorWS::ConnectionCount() const {
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  return static_cast<int>(FWsConnections.size());
}

std::vector<std::string> TChannelsConnectorWS::Connections() const {
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  return FWsConnections;
}

// For callers outside FLock; code that already holds the lock calls SetLastError directly.
void TChannelsConnectorWS::SetLastErrorLocked(std::string value) {
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  SetLastError(std::move(value));
}

// Stopping first makes a repeated start replace the running server and forget its connections.
void TChannelsConnectorWS::Start() {
  Stop();
  StartWebSocketServer();
  TChannelsConnector::Start();
}

void TChannelsConnectorWS::Stop() {
  TChannelsConnector::Stop();
  std::unique_ptr<solvanta::TsgWebSocketServer> server;
  {
    tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
    // Pointer, list and flag change under one lock, so no writer sees a server that is already
    // being taken down.
    server = std::move(FWSServer);
    FWsConnections.clear();
    FInitialized = false;
  }
  // Freed outside the lock: writers that come now find no server and send nothing.
  server.reset();
}

void TChannelsConnectorWS::StartWebSocketServer() {
  // Each start searches from the base port again, not from the port an earlier search ended on.
  FWsPort = FBasePort;
  auto server = std::make_unique<solvanta::TsgWebSocketServer>();
  server->SetOnClientConnect(
      [this](const std::string& id, const std::string& ip) { DoClientConnect(id, ip); });
  server->SetOnClientDisconnect([this](const std::string& id, const std::string& ip, int code) {
    DoClientDisconnect(id, ip, code);
  });
  server->SetOnError(
      [this](const std::string& id, const std::string& error) { DoWebSocketError(id, error); });
  server->SetTlsFiles(FCertFile, FKeyFile);
  server->SetAccessPolicy(FAccessPolicy);
  server->AddBinaryHandler(new TChannelsConnectorWSHandler(this));
  solvanta::TsgWebSocketServer* wrapper = server.get();
  {
    // The server is published before it listens: a browser may connect at once, and
    // DoClientConnect then needs FWSServer to send its announcement.
    tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
    FWSServer = std::move(server);
  }

  std::string tlsFailure;
  // Up to 100 ports are tried in a row: from base port 6588 the last attempt is at 6687. With
  // FTryOtherPorts off, only the base port is tried.
  int attemptsLeft = 100;
  for (;;) {
    LogMessageFmt("Trying to start WSServer at %s:%d", FBindIP.c_str(), FWsPort.load());
    try {
      wrapper->Start(FBindIP, FWsPort, FSSL);
      break;
    } catch (const solvanta::ETlsSetup& e) {
      // Another port would not help, and clear text is never the answer to a broken certificate.
      LogMessageFmt("Cannot start Server. %s", e.what());
      tolvik::LogError(std::string("TLS is not usable: ") + e.what());
      tlsFailure = e.what();
      break;
    } catch (const std::exception& e) {
      LogMessageFmt("Cannot start Server. %s", e.what());
    }
    if (!FTryOtherPorts) break;
    ++FWsPort;
    if (--attemptsLeft == 0) break;
  }

  FInitialized = wrapper->Active();
  if (FInitialized) {
    LogMessage("WSServer started");
    SetLastErrorLocked({});
    // Registration comes after the search because it reports FWsPort, which is only settled now.
    if (!FRegisterInstanceURL.empty()) RegisterInstance();
  } else if (tlsFailure.empty()) {
    SetLastErrorLocked(WS_ERROR_CANNOT_START);
  } else {
    SetLastErrorLocked(std::string(WS_ERROR_CANNOT_START) + "\r\n" + tlsFailure);
  }
}

void TChannelsConnectorWS::DoClientConnect(const std::string& connId,
                                           const std::string& ipAddress) {
  LogMessageFmt("WebSocket connection %s from %s", connId.c_str(), ipAddress.c_str());
  {
    // The connection is listed first and the lock released before the calls below, as WriteTo
    // takes FLock itself. DoConnectionOpen comes last, so the announcement goes out before
    // anything that call writes.
    tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
    FWsConnections.push_back(connId);
  }
  // The announcement goes to the new browser alone: every connection is a peer of its own.
  const std::vector<std::uint8_t> announcement = InternalCmdPacket();
  WriteTo(connId, announcement.data(), static_cast<std::int32_t>(announcement.size()));
  DoConnectionOpen(connId);
}

void TChannelsConnectorWS::DoClientDisconnect(const std::string& connId, const std::string&, int) {
  {
    tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
    // Removal keeps the order of arrival, on which Write relies: when C leaves A, B, C, the newest
    // connection is B.
    auto it = std::find(FWsConnections.begin(), FWsConnections.end(), connId);
    if (it != FWsConnections.end()) FWsConnections.erase(it);
    if (FWsConnections.empty()) SetLastError(WS_ERROR_BROWSER_DISCONNECTED);
  }
  DoConnectionClosed(connId);
}

std::string TChannelsConnectorWS::ConnectionOrigin(const std::string& connId) const {
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  return FWSServer ? FWSServer->ConnectionOrigin(connId) : std::string();
}

void TChannelsConnectorWS::DoWebSocketError(const std::string& connId, const std::string& error) {
  tolvik::LogWarning(tolvik::Format("WebSocket error %s in %s", error.c_str(), connId.c_str()));
}

// Exactly one receiver gets the packet, the most specific one set. FOnConnectionMessage is handed
// the shared message and can keep it alive; the other two get a pointer into it, which is valid
// only while someone holds the message.
void TChannelsConnectorWS::DeliverPacket(const std::string& connId, const TFSChannelData& packet,
                                         const solvanta::TWSMessage& message) {
  const void* buffer = message->data();
  const auto bufLen = static_cast<std::int32_t>(message->size());
  if (FOnConnectionMessage) {
    FOnConnectionMessage(connId, packet, message);
  } else if (FOnConnectionData) {
    FOnConnectionData(connId, packet, buffer, bufLen);
  } else {
    DoDataAvailable(packet.SourceId, packet.Name, packet.MgrHandle, buffer, bufLen);
  }
}

// Without a registration address, a started server is enough to be active. With one, a browser
// must also be connected; while none is, each call may renew the registration.
bool TChannelsConnectorWS::GetActive() {
  if (!FInitialized) return false;
  if (FRegisterInstanceURL.empty()) return true;
  {
    tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
    if (!FWsConnections.empty()) return true;
    SetLastError(WS_ERROR_BROWSER_DISCONNECTED);
  }
  // At most one registration at a time; a caller that finds one running does not wait for it.
  std::unique_lock registering(FRegisterLock, std::try_to_lock);
  if (registering.owns_lock()) {
    // FLastRegister is set only on success, so a failed registration is due again at the next
    // call. The cast cuts off fractions: 4.9 seconds count as 4 and are not yet due.
    const bool due =
        !FLastRegister ||
        std::chrono::duration_cast<std::chrono::seconds>(Now() - *FLastRegister).count() >= 5;
    if (due) {
      // RegisterInstance locks FRegisterLock itself; still holding it here would make the thread
      // wait for itself.
      registering.unlock();
      RegisterInstance();
    }
  }
  // Even a successful registration gives false, since the connector becomes active only once a
  // browser has connected.
  return false;
}

void TChannelsConnectorWS::CheckConnection() {
  // Called for its side effect, the renewal of a due registration; the result is not needed.
  GetActive();
}

// The manager handle is ignored: a server-side connector writes to every browser, any other to the
// one that connected last. The result is 0 on every path, so it tells nothing about delivery.
std::int32_t TChannelsConnectorWS::Write(VC_HANDLE, const void* buffer, std::int32_t bufLen) {
  auto scope = tolvik::LogScope(this, "Write");
  if (bufLen > 0) tolvik::LogMemory("Buffer", buffer, static_cast<std::size_t>(bufLen));
  if (buffer == nullptr || bufLen < 0) return 0;
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  if (!FWSServer) return 0;
  if (Origin() == oriServer) {
    FWSServer->Broadcast(buffer, static_cast<std::size_t>(bufLen));
  } else if (FWsConnections.empty()) {
    tolvik::LogWarning("No connection");
  } else {
    FWSServer->Send(FWsConnections.back(), buffer, static_cast<std::size_t>(bufLen));
  }
  return 0;
}

void TChannelsConnectorWS::WriteTo(const std::string& connId, const void* buffer,
                                   std::int32_t bufLen) {
  auto scope = tolvik::LogScope(this, "WriteTo");
  if (buffer == nullptr || bufLen < 0) return;
  if (bufLen > 0) tolvik::LogMemory("Buffer", buffer, static_cast<std::size_t>(bufLen));
  // Held through the send, so that Stop cannot take the server away in the middle of it.
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  if (FWSServer) FWSServer->Send(connId, buffer, static_cast<std::size_t>(bufLen));
}

void TChannelsConnectorWS::CloseConnection(const std::string& connId, const std::string& reason) {
  tolvik::TLockGuard lock(FLock, "WebSocket connector lock");
  if (FWSServer) FWSServer->Close(connId, reason);
}

void TChannelsConnectorWS::RegisterInstance() {
  auto scope = tolvik::LogScope(this, "RegisterInstance");
  // Held during the whole HTTP request, while FLock is taken only to set the error text. A slow
  // registration service therefore does not hold up packets.
  std::lock_guard registering(FRegisterLock);
  try {
    const std::string origin = Origin() == oriServer ? "server" : "client";
    // Values are encoded so that they cannot add parameters: a session id "a&b" is sent as
    // "a%26b".
    const std::string url = FRegisterInstanceURL + "/register?origin=" + EncodeQueryValue(origin) +
                            "&sessionid=" + EncodeQueryValue(SessionId()) + "&address=" +
                            EncodeQueryValue(tolvik::Format("%s:%d", "127.0.0.1", FWsPort.load()));
    HttpGet(url);
    FLastRegister = Now();
    SetLastErrorLocked({});
  } catch (const std::exception& e) {
    // The failure is kept as the last error instead of being raised, so callers go on and a later
    // GetActive tries again.
    SetLastErrorLocked(std::string(WS_ERROR_CANNOT_REGISTER) + e.what());
  }
}

} // namespace pylox
