// The WebSocket connector's message handler: every message is claimed; a message that decodes as
// a channel packet is handed on once, whole and unchanged, with the source, name and manager the
// packet carries; one that does not decode is dropped and nothing is handed on.
#include "agent/connector_ws.h"
#include "fuzz/fuzz_support.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <cstring>
#include <optional>

namespace {

struct TDelivered {
  std::string SourceId;
  std::string Name;
  VC_HANDLE Mgr = 0;
  std::string Bytes;
};

std::vector<TDelivered> GDelivered;
pylox::TChannelsConnectorWS* GConnector = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication app(*argc, *argv);
  // The handler hands packets on only while the connector is active: its server listens on a free
  // loopback port and it registers nowhere.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const int port = probe.serverPort();
  probe.close();
  static auto connector = std::make_shared<pylox::TChannelsConnectorWS>();
  connector->SetRegisterInstanceURL({});
  connector->SetTryOtherPorts(true);
  connector->SetBasePort(port);
  connector->SetOnDataAvailable([](pylox::TChannelsConnector*, const std::string& sourceId,
                                   const std::string& name, VC_HANDLE mgr, const void* buffer,
                                   std::int32_t length) {
    GDelivered.push_back(
        {sourceId, name, mgr, std::string(static_cast<const char*>(buffer), length)});
  });
  connector->Start();
  FUZZ_CHECK(connector->GetActive());
  GConnector = connector.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<pylox::TFSChannelData> packet;
  try {
    packet = pylox::DecodePacket(data, size);
  } catch (const pylox::EProtocolBuffer&) {
  }
  GDelivered.clear();
  pylox::TChannelsConnectorWSHandler handler(GConnector);
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(handler.ProcessData("fuzz-connection", message));
  if (!packet) {
    FUZZ_CHECK(GDelivered.empty());
    return 0;
  }
  FUZZ_CHECK(GDelivered.size() == 1);
  const TDelivered& d = GDelivered.front();
  FUZZ_CHECK(d.SourceId == packet->SourceId && d.Name == packet->Name &&
             d.Mgr == packet->MgrHandle);
  FUZZ_CHECK(d.Bytes.size() == size && (size == 0 || std::memcmp(d.Bytes.data(), data, size) == 0));
  return 0;
}
