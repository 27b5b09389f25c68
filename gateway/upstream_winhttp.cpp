// wss on Windows: refused at each attempt with its reason, until the link on Windows' own TLS
// is in.
#include "gateway/upstream_link.h"
#include "gateway/upstream_tls.h"

#include <boost/asio/post.hpp>

namespace gateway {

class TSecureLinks {};

namespace {

class TRefusedLink final : public TUpstream::TLink {
public:
  TRefusedLink(TUpstream* owner, boost::asio::io_context& io) : TLink(owner), FIo(io) {}
  void Open(TUpstreamRequest) override {
    boost::asio::post(FIo, [self = shared_from_this(), this] {
      if (Attached()) ReportLost("wss:// needs the TLS of Windows, which this build does not have yet", false);
    });
  }
  void Send(std::string) override {}
  void Ping() override {}
  void Abort() override {}

private:
  boost::asio::io_context& FIo;
};

} // namespace

std::shared_ptr<TSecureLinks> MakeSecureLinks(const TCertificates&) {
  return std::make_shared<TSecureLinks>();
}

std::shared_ptr<TUpstream::TLink> MakeSecureLink(TUpstream* owner, boost::asio::io_context& io,
                                                 const std::shared_ptr<TSecureLinks>&) {
  return std::make_shared<TRefusedLink>(owner, io);
}

TCertificates PemCertificates(const std::string&) {
  return {};
}

} // namespace gateway
