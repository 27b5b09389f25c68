// The wss side of the upstream link, one implementation per system: OpenSSL under Beast on
// Linux (upstream_openssl.cpp), Windows' own TLS through the WinHTTP WebSocket API on Windows
// (upstream_winhttp.cpp). Both verify the server's certificate, host name included, against the
// system's store and the private authorities; neither accepts one that does not verify.
#pragma once

#include "gateway/upstream.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace gateway {

// Made once per set of private authorities; shared by the links made with it.
std::shared_ptr<TSecureLinks> MakeSecureLinks(const TCertificates& privateCas);
// One wss connection attempt; reports to owner as the plain link does.
std::shared_ptr<TUpstream::TLink> MakeSecureLink(TUpstream* owner, boost::asio::io_context& io,
                                                 const std::shared_ptr<TSecureLinks>& links);
// The certificates of a PEM text, each as a PEM text of its own; none for a text without one.
TCertificates PemCertificates(const std::string& text);

} // namespace gateway
