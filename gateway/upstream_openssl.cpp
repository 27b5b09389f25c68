// wss on Linux: OpenSSL under Beast, verified against the system's store and the private
// authorities, host name included.
#include "gateway/upstream_link.h"
#include "gateway/upstream_tls.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace gateway {

namespace net = boost::asio;
using boost::system::error_code;

// Holds the one TLS client context that the wss links of an upstream are built on. Settings that
// differ per link, such as the server name and the verify callback, go on each link's own stream
// and not here.
class TSecureLinks {
public:
  // A store or an authority that fails to load is only logged. The context then trusts fewer
  // issuers, so a server that needed the lost one fails its handshake.
  explicit TSecureLinks(const TCertificates& cas) : Context(net::ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(Context.native_handle(), TLS1_2_VERSION);
    error_code ec;
    Context.set_default_verify_paths(ec);
    if (ec) tolvik::LogWarning("Upstream: the system's certificate store: " + ec.message());
    for (const std::string& pem : cas) {
      Context.add_certificate_authority(net::buffer(pem), ec);
      if (ec) tolvik::LogWarning("Upstream: a private certificate authority: " + ec.message());
    }
  }
  net::ssl::context Context;
};

namespace {

using TTlsWs = boost::beast::websocket::stream<net::ssl::stream<boost::beast::tcp_stream>>;

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

class TOpenSslLink final : public TBeastLink<TTlsWs> {
public:
  // The base is built before FLinks, so links is still set when its Context is read; the move
  // comes after.
  TOpenSslLink(TUpstream* owner, net::io_context& io, std::shared_ptr<TSecureLinks> links)
      : TBeastLink(owner, io, links->Context), FLinks(std::move(links)) {}

private:
  void Secure() override {
    const std::string host = FRequest.Url.HostName();
    auto& tls = FWs.next_layer();
    // The server name extension carries DNS names only, so none is sent for an address such as
    // 10.0.0.5.
    if (!IsIpLiteral(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.set_verify_mode(net::ssl::verify_peer);
    // Called for the certificates of the chain, not just the server's own; check compares the host
    // name at depth 0 only. A plain this is enough, as the handshake's handler holds the link,
    // while a shared pointer stored in its own stream would keep it alive for good.
    tls.set_verify_callback([this, check = net::ssl::host_name_verification(host)](
                                bool preverified, net::ssl::verify_context& context) {
      if (!preverified) {
        const int error = X509_STORE_CTX_get_error(context.native_handle());
        // Kept by Refuse so that Fail reports this reason instead of the general handshake error.
        Refuse(X509_verify_cert_error_string(error));
        return false;
      }
      if (!check(preverified, context)) {
        Refuse("the host name did not match any of the valid hosts for this certificate");
        return false;
      }
      return true;
    });
    tls.async_handshake(net::ssl::stream_base::client, [self = Self()](const error_code& error) {
      auto* link = static_cast<TOpenSslLink*>(self.get());
      if (!link->Attached()) return;
      if (error) return link->Fail(error);
      // Reached only after verification, so the Authorization header never leaves on a refused
      // connection.
      link->Upgrade();
    });
  }

  std::shared_ptr<TSecureLinks> FLinks; // the context outlives the stream made on it
};

std::string Pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), certificate) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // Copies the bytes, since data points into memory that out frees on return.
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

std::shared_ptr<TSecureLinks> MakeSecureLinks(const TCertificates& privateCas) {
  return std::make_shared<TSecureLinks>(privateCas);
}

std::shared_ptr<TUpstream::TLink> MakeSecureLink(TUpstream* owner, net::io_context& io,
                                                 const std::shared_ptr<TSecureLinks>& links) {
  return std::make_shared<TOpenSslLink>(owner, io, links);
}

TCertificates PemCertificates(const std::string& text) {
  TCertificates result;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!in) return result;
  // Stops at the first block that cannot be read and keeps those before it: two good certificates
  // and then a damaged one give two entries.
  while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::string pem = Pem(certificate);
    X509_free(certificate);
    if (!pem.empty()) result.push_back(std::move(pem));
  }
  // Left in the thread's queue, it could be taken for the failure of a later TLS call.
  ERR_clear_error(); // the end of the file is reported as an error
  return result;
}

} // namespace gateway
