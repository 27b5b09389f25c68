// wss on Windows: the WinHTTP WebSocket API (Windows 8 and later), so the TLS is Windows' own,
// with the system's certificate store; the cross build has no OpenSSL. The private authorities
// of [Upstream] cafile are checked here with CryptoAPI: the server's chain must end at one of
// them (or at a root the system trusts) and the certificate must name the host, and it is
// checked before the upgrade request, which carries the secret, leaves.
//
// WinHTTP's calls block, so each link runs them on threads of its own (one connects and reads,
// one writes) and hands every result to the io_context, where TUpstream lives; after Abort the
// threads report nothing and end as soon as their handles are closed.
#include "gateway/upstream_link.h"
#include "gateway/upstream_tls.h"

#include "platform/win32/wide.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace gateway {

namespace net = boost::asio;
using platform::win32::Narrow;
using platform::win32::Widen;

namespace {

// DER certificates of a PEM text, with the PEM block each came from.
struct TPemBlock {
  std::string Pem;
  std::vector<BYTE> Der;
};

// Read as OpenSSL reads such a file on Linux: certificate blocks in order, anything between them
// skipped, up to the first block that is no certificate.
std::vector<TPemBlock> PemBlocks(const std::string& text) {
  static const std::string BEGIN = "-----BEGIN CERTIFICATE-----";
  static const std::string END = "-----END CERTIFICATE-----";
  std::vector<TPemBlock> blocks;
  std::size_t at = 0;
  while ((at = text.find(BEGIN, at)) != std::string::npos) {
    const std::size_t end = text.find(END, at);
    if (end == std::string::npos) break;
    TPemBlock block;
    block.Pem = text.substr(at, end + END.size() - at) + "\n";
    at = end + END.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.Pem.c_str(), static_cast<DWORD>(block.Pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) ||
        size == 0)
      break;
    block.Der.resize(size);
    if (!::CryptStringToBinaryA(block.Pem.c_str(), static_cast<DWORD>(block.Pem.size()),
                                CRYPT_STRING_BASE64HEADER, block.Der.data(), &size, nullptr,
                                nullptr))
      break;
    block.Der.resize(size);
    // Only what CryptoAPI reads as a certificate counts.
    PCCERT_CONTEXT certificate = ::CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, block.Der.data(), size);
    if (certificate == nullptr) break;
    ::CertFreeCertificateContext(certificate);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string WinHttpErrorText(DWORD code) {
  switch (code) {
  case ERROR_WINHTTP_CANNOT_CONNECT:
    return "the server cannot be reached (connection refused or no route)";
  case ERROR_WINHTTP_TIMEOUT:
    return "the server did not answer in time";
  case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    return "the server's name cannot be resolved";
  case ERROR_WINHTTP_CONNECTION_ERROR:
    return "the connection to the server was reset or ended";
  case ERROR_WINHTTP_SECURE_FAILURE:
    return "the server's certificate is not trusted";
  case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    return "the TLS handshake failed";
  case ERROR_WINHTTP_OPERATION_CANCELLED:
    return {};
  default:
    break;
  }
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length > 0 && text != nullptr) {
    result = Narrow(std::wstring_view(text, length));
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
      result.pop_back();
  }
  if (text != nullptr) ::LocalFree(text);
  return "WinHTTP error " + std::to_string(code) + (result.empty() ? "" : ": " + result);
}

// The reasons WinHTTP gives for a certificate it refused on its own (system store alone).
std::string SecureFailureText(DWORD flags) {
  std::string text;
  const auto add = [&text](const char* reason) {
    text += (text.empty() ? "" : "; ") + std::string(reason);
  };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) add("unable to get local issuer certificate");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    add("the host name did not match any of the valid hosts for this certificate");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    add("the certificate is not valid at this time");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) add("the certificate is revoked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    add("the certificate's revocation could not be checked");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) add("the certificate is invalid");
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) add("a TLS channel error");
  return text;
}

std::string ChainErrorText(DWORD status) {
  std::string text;
  const auto add = [&text](const char* reason) {
    text += (text.empty() ? "" : "; ") + std::string(reason);
  };
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) add("the certificate is not valid at this time");
  if (status & CERT_TRUST_IS_REVOKED) add("the certificate is revoked");
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) add("certificate signature failure");
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) add("the certificate is not for servers");
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) add("self-signed certificate in certificate chain");
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) add("unable to get local issuer certificate");
  if (status & CERT_TRUST_IS_CYCLIC) add("the certificate chain is cyclic");
  if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) add("invalid CA certificate");
  if (status & CERT_TRUST_INVALID_NAME_CONSTRAINTS) add("name constraints violation");
  if (text.empty()) add("the certificate chain does not verify");
  return text;
}

} // namespace

class TSecureLinks {
public:
  explicit TSecureLinks(const TCertificates& cas) {
    FStore = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (const std::string& pem : cas) {
      for (const TPemBlock& block : PemBlocks(pem)) {
        PCCERT_CONTEXT certificate = ::CertCreateCertificateContext(
            X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, block.Der.data(),
            static_cast<DWORD>(block.Der.size()));
        if (certificate == nullptr) continue;
        if (FStore != nullptr &&
            ::CertAddCertificateContextToStore(FStore, certificate, CERT_STORE_ADD_USE_EXISTING,
                                               nullptr))
          ++FCount;
        ::CertFreeCertificateContext(certificate);
      }
    }
  }
  ~TSecureLinks() {
    if (FStore != nullptr) ::CertCloseStore(FStore, 0);
  }
  TSecureLinks(const TSecureLinks&) = delete;
  TSecureLinks& operator=(const TSecureLinks&) = delete;

  bool HasPrivate() const { return FCount > 0; }

  // Empty when the server's certificate verifies for host against the system's roots or the
  // private ones; otherwise the reasons it does not.
  std::string Verify(PCCERT_CONTEXT server, const std::wstring& host) const {
    // The intermediates the server sent are in its certificate's store; the private
    // authorities are offered beside them.
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr) return "no certificate store (" + std::to_string(::GetLastError()) + ")";
    if (server->hCertStore != nullptr) ::CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
    if (FStore != nullptr) ::CertAddStoreToCollection(extra, FStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    LPSTR serverUsage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverUsage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built =
        ::CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
    ::CertCloseStore(extra, 0);
    if (!built || chain == nullptr || chain->cChain == 0)
      return "no certificate chain could be built (" + std::to_string(::GetLastError()) + ")";

    std::string reasons;
    DWORD status = chain->TrustStatus.dwErrorStatus;
    // Revocation is not asked for; a chain that ends at a private authority is as trusted as one
    // ending at a system root. Nothing else is forgiven.
    status &= ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    bool privateRoot = false;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      if (simple->cElement > 0) {
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(
            FStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
        if (found != nullptr) {
          privateRoot = true;
          ::CertFreeCertificateContext(found);
          status &= ~CERT_TRUST_IS_UNTRUSTED_ROOT;
        }
      }
    }
    if (status != CERT_TRUST_NO_ERROR) reasons = ChainErrorText(status);

    if (reasons.empty()) {
      // The host name (and, for a private root, nothing about the root's trust, which was
      // settled above) by the SSL policy.
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof(ssl);
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = privateRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof(policy);
      policy.pvExtraPolicyPara = &ssl;
      if (privateRoot) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
      CERT_CHAIN_POLICY_STATUS result{};
      result.cbSize = sizeof(result);
      if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
        reasons = "the certificate policy cannot be checked";
      } else if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        reasons = "the host name did not match any of the valid hosts for this certificate";
      } else if (result.dwError != 0) {
        reasons = "the certificate does not pass the server policy (" +
                  std::to_string(static_cast<long>(result.dwError)) + ")";
      }
    }
    ::CertFreeCertificateChain(chain);
    return reasons;
  }

private:
  HCERTSTORE FStore = nullptr;
  int FCount = 0;
};

namespace {

// The handles of one connection, closed once, by whoever comes first (Abort or the threads).
class THandles {
public:
  THandles() = default;
  THandles(const THandles&) = delete;
  THandles& operator=(const THandles&) = delete;
  THandles(THandles&& other) noexcept { *this = std::move(other); }
  THandles& operator=(THandles&& other) noexcept {
    if (this != &other) {
      CloseAll();
      Session = std::exchange(other.Session, nullptr);
      Connection = std::exchange(other.Connection, nullptr);
      Request = std::exchange(other.Request, nullptr);
      WebSocket = std::exchange(other.WebSocket, nullptr);
    }
    return *this;
  }
  ~THandles() { CloseAll(); }
  void CloseAll() {
    for (HINTERNET* handle : {&WebSocket, &Request, &Connection, &Session}) {
      if (*handle != nullptr) ::WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }
  HINTERNET Session = nullptr;
  HINTERNET Connection = nullptr;
  HINTERNET Request = nullptr;
  HINTERNET WebSocket = nullptr;
};

class TWinHttpLink final : public TUpstream::TLink {
public:
  TWinHttpLink(TUpstream* owner, net::io_context& io, std::shared_ptr<TSecureLinks> links)
      : TLink(owner), FIo(io), FLinks(std::move(links)) {}

  ~TWinHttpLink() override {
    // The threads hold this alive while they run: none is left when it goes.
    if (FReader.joinable()) FReader.detach();
    if (FWriter.joinable()) FWriter.detach();
    if (FProbed != nullptr) ::CertFreeCertificateContext(FProbed);
    if (FPinned != nullptr) ::CertFreeCertificateContext(FPinned);
  }

  void Open(TUpstreamRequest request) override {
    FRequest = std::move(request);
    FReader = std::thread([self = Self()] { self->Run(); });
  }

  void Send(std::string message) override {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FAborted) return;
    FOut.push_back(std::move(message));
    FWake.notify_all();
  }

  void Ping() override {
    // WinHTTP answers the server's pings and keeps the connection alive itself; it has no call
    // that sends one. A connection it has lost ends the read below, which reports the loss.
    if (Attached()) ReportPong();
  }

  void Abort() override {
    THandles handles;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAborted) return;
      FAborted = true;
      handles = std::exchange(FHandles, THandles());
      FWake.notify_all();
    }
    // Closing the handles ends the blocking calls on the threads; outside the lock, which a
    // status callback on the reader thread may be waiting for.
    handles.CloseAll();
  }

private:
  std::shared_ptr<TWinHttpLink> Self() {
    return std::static_pointer_cast<TWinHttpLink>(shared_from_this());
  }

  // Runs action on the io_context, unless the link was aborted before it gets there.
  template <class TAction> void Post(TAction action) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FAborted) return;
    net::post(FIo, [self = Self(), action = std::move(action)]() mutable {
      if (self->IsAborted() || !self->Attached()) return;
      action(*self);
    });
  }

  bool IsAborted() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FAborted;
  }

  void PostLost(std::string reason, bool tooBig = false) {
    Post([reason = std::move(reason), tooBig](TWinHttpLink& link) {
      link.ReportLost(reason, tooBig);
    });
  }

  // The reason for a WinHTTP call that failed with code.
  std::string FailureText(DWORD code) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (!FRefused.empty()) return CertificateRefusal(FRequest.Url.HostName(), FRefused);
    return WinHttpErrorText(code);
  }

  // A failed send: a refused certificate names its reasons. WinHTTP refuses one it does not
  // trust during the handshake, often with no more than a channel error; the certificate it got
  // is then checked here too, for the reasons to log.
  std::string SendFailureText(DWORD code) {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (!FRefused.empty()) return CertificateRefusal(FRequest.Url.HostName(), FRefused);
      if (FAborted) return {};
    }
    if (code != ERROR_WINHTTP_SECURE_FAILURE && code != ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
      return FailureText(code);
    std::string reasons;
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (FHandles.Request != nullptr &&
        ::WinHttpQueryOption(FHandles.Request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate,
                             &size) &&
        certificate != nullptr) {
      reasons = FLinks->Verify(certificate, Widen(FRequest.Url.HostName()));
      ::CertFreeCertificateContext(certificate);
    }
    if (reasons.empty())
      reasons = "Windows refused it: " + WinHttpErrorText(code) + ", WinHTTP error " +
                std::to_string(code);
    return CertificateRefusal(FRequest.Url.HostName(), reasons);
  }

  static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD infoLength) {
    auto* link = reinterpret_cast<TWinHttpLink*>(context);
    if (link == nullptr) return;
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr &&
        infoLength >= sizeof(DWORD)) {
      std::lock_guard<std::mutex> lock(link->FMutex);
      link->FRefused = SecureFailureText(*static_cast<DWORD*>(info));
      if (link->FRefused.empty()) link->FRefused = "the TLS handshake failed";
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
      link->CheckBeforeSending(handle);
    }
  }

  // With private authorities WinHTTP is told to let an unknown root pass, and the chain is
  // checked here instead. WinHTTP has no point between the TLS handshake and the request at which
  // a request can be held back for sure (wine sends it even when the request is closed in this
  // callback), so the certificate is first fetched with a probe that carries nothing (HEAD /, no
  // header of ours, no query) and checked; the request that carries the secret then goes only to
  // a server showing the very certificate that was checked. This runs inside the reader thread's
  // WinHTTP calls.
  void CheckBeforeSending(HINTERNET request) {
    if (!FLinks->HasPrivate()) return;
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size))
      certificate = nullptr;
    if (FProbing) {
      if (FProbed != nullptr) ::CertFreeCertificateContext(FProbed);
      FProbed = certificate;
      return;
    }
    const bool same =
        certificate != nullptr && FPinned != nullptr &&
        ::CertCompareCertificate(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificate->pCertInfo,
                                 FPinned->pCertInfo);
    if (certificate != nullptr) ::CertFreeCertificateContext(certificate);
    if (!same) {
      // Closing the request here keeps it from leaving on Windows.
      std::lock_guard<std::mutex> lock(FMutex);
      FRefused = "the server showed another certificate than the one checked";
      if (FHandles.Request != nullptr) ::WinHttpCloseHandle(FHandles.Request);
      FHandles.Request = nullptr;
      return;
    }
    FVerified = true;
  }

  // Sets up a request for a wss server whose certificate is checked here (see above).
  void PrepareRequest(HINTERNET request) {
    if (FLinks->HasPrivate()) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ::WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    ::WinHttpSetStatusCallback(
        request, &TWinHttpLink::OnStatus,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }

  // The probe: "" when the server's certificate verifies (it is then pinned), the reason
  // otherwise.
  std::string Probe(HINTERNET connection) {
    HINTERNET probe = ::WinHttpOpenRequest(connection, L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAborted) {
        if (probe != nullptr) ::WinHttpCloseHandle(probe);
        return {};
      }
      FHandles.Request = probe;
    }
    if (probe == nullptr) return FailureText(::GetLastError());
    PrepareRequest(probe);
    FProbing = true;
    const BOOL sent = ::WinHttpSendRequest(probe, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                           WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    const DWORD error = ::GetLastError();
    FProbing = false;
    if (!sent) return SendFailureText(error);
    std::string reasons;
    if (FProbed == nullptr) {
      reasons = "the server's certificate cannot be read";
    } else {
      reasons = FLinks->Verify(FProbed, Widen(FRequest.Url.HostName()));
    }
    if (reasons.empty()) {
      FPinned = FProbed;
      FProbed = nullptr;
      // Its answer is read, so that the connection may serve the request that follows.
      ::WinHttpReceiveResponse(probe, nullptr);
    }
    std::lock_guard<std::mutex> lock(FMutex);
    if (FHandles.Request != nullptr) ::WinHttpCloseHandle(FHandles.Request);
    FHandles.Request = nullptr;
    if (FAborted) return {};
    return reasons.empty() ? std::string() : CertificateRefusal(FRequest.Url.HostName(), reasons);
  }

  // Connects, upgrades and reads, on the reader thread.
  void Run() {
    const std::string failure = Connect();
    if (!failure.empty() || IsAborted()) {
      if (!failure.empty()) PostLost(failure);
      return;
    }
    Post([](TWinHttpLink& link) { link.ReportConnected(); });
    FWriter = std::thread([self = Self()] { self->WriteLoop(); });
    ReadLoop();
  }

  // "" when the WebSocket connection is up; the reason otherwise.
  std::string Connect() {
    HINTERNET session = ::WinHttpOpen(L"Solvanta.Channels.GwConnector", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAborted) {
        if (session != nullptr) ::WinHttpCloseHandle(session);
        return {};
      }
      FHandles.Session = session;
    }
    if (session == nullptr) return FailureText(::GetLastError());
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    // The attempt as a whole is bounded by TUpstream's own watch; the read that follows the
    // upgrade waits for as long as the link lives.
    ::WinHttpSetTimeouts(session, UPSTREAM_CONNECT_TIMEOUT_MS, UPSTREAM_CONNECT_TIMEOUT_MS,
                         UPSTREAM_CONNECT_TIMEOUT_MS, UPSTREAM_CONNECT_TIMEOUT_MS);

    const int port = std::stoi(FRequest.Url.PortOrDefault());
    HINTERNET connection = ::WinHttpConnect(session, Widen(FRequest.Url.HostName()).c_str(),
                                            static_cast<INTERNET_PORT>(port), 0);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAborted) {
        if (connection != nullptr) ::WinHttpCloseHandle(connection);
        return {};
      }
      FHandles.Connection = connection;
    }
    if (connection == nullptr) return FailureText(::GetLastError());
    const bool selfChecked = FLinks->HasPrivate();
    if (selfChecked) {
      const std::string refused = Probe(connection);
      if (!refused.empty() || IsAborted()) return refused;
    }
    // The target is encoded already: WinHTTP must not encode it again.
    HINTERNET request = ::WinHttpOpenRequest(
        connection, L"GET", Widen(FRequest.Url.RequestTarget()).c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FAborted) {
        if (request != nullptr) ::WinHttpCloseHandle(request);
        return {};
      }
      FHandles.Request = request;
    }
    if (request == nullptr) return FailureText(::GetLastError());

    PrepareRequest(request);
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      return FailureText(::GetLastError());

    // Without private authorities WinHTTP verifies the certificate against the system's store,
    // host name included, before anything is sent. With them the probe has checked it.
    std::wstring headers;
    if (!FRequest.Authorization.empty())
      headers = L"Authorization: " + Widen(FRequest.Authorization) + L"\r\n";
    if (!::WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                              0))
      return SendFailureText(::GetLastError());
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (!FRefused.empty()) return CertificateRefusal(FRequest.Url.HostName(), FRefused);
    }
    // Fails closed: a check that never ran is no check.
    if (selfChecked && !FVerified)
      return CertificateRefusal(FRequest.Url.HostName(), "the certificate could not be checked");
    if (!::WinHttpReceiveResponse(request, nullptr)) return FailureText(::GetLastError());
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return FailureText(::GetLastError());
    if (code != 101) return "the server refused the upgrade: HTTP " + std::to_string(code);
    HINTERNET webSocket = ::WinHttpWebSocketCompleteUpgrade(request, 0);
    if (webSocket == nullptr) return FailureText(::GetLastError());
    std::lock_guard<std::mutex> lock(FMutex);
    if (FAborted) {
      ::WinHttpCloseHandle(webSocket);
      return {};
    }
    FHandles.WebSocket = webSocket;
    ::WinHttpCloseHandle(FHandles.Request);
    FHandles.Request = nullptr;
    return {};
  }

  void ReadLoop() {
    std::string message;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      HINTERNET webSocket = nullptr;
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FAborted) return;
        webSocket = FHandles.WebSocket;
      }
      DWORD got = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD rc = ::WinHttpWebSocketReceive(webSocket, buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), &got, &type);
      if (rc != NO_ERROR) return PostLost(FailureText(rc));
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE)
        return PostLost("the link was closed by the other end");
      if (message.size() + got > UPSTREAM_MESSAGE_LIMIT) return PostLost({}, true);
      message.append(buffer.data(), got);
      if (type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE)
        continue;
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        Post([](TWinHttpLink&) {
          tolvik::LogWarning("Upstream: text message ignored; packets come as binary messages");
        });
      } else {
        Post([packet = std::move(message)](TWinHttpLink& link) { link.ReportReceived(packet); });
      }
      message.clear();
    }
  }

  void WriteLoop() {
    for (;;) {
      std::string message;
      HINTERNET webSocket = nullptr;
      {
        std::unique_lock<std::mutex> lock(FMutex);
        FWake.wait(lock, [this] { return FAborted || !FOut.empty(); });
        if (FAborted) return;
        message = std::move(FOut.front());
        FOut.pop_front();
        webSocket = FHandles.WebSocket;
      }
      const DWORD rc = ::WinHttpWebSocketSend(webSocket, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
                                              message.data(), static_cast<DWORD>(message.size()));
      if (rc != NO_ERROR) return PostLost(FailureText(rc));
      Post([bytes = message.size()](TWinHttpLink& link) { link.ReportWritten(bytes); });
    }
  }

  net::io_context& FIo;
  std::shared_ptr<TSecureLinks> FLinks;
  TUpstreamRequest FRequest;
  std::mutex FMutex; // guards what follows, and the handles against Abort
  std::condition_variable FWake;
  bool FAborted = false;
  THandles FHandles;
  std::deque<std::string> FOut;
  std::string FRefused;
  // Touched by the reader thread only (the status callback runs inside its WinHTTP calls).
  bool FProbing = false;
  PCCERT_CONTEXT FProbed = nullptr; // what the probe's server showed
  PCCERT_CONTEXT FPinned = nullptr; // the certificate checked, which the request must meet
  bool FVerified = false;
  std::thread FReader;
  std::thread FWriter;
};

} // namespace

std::shared_ptr<TSecureLinks> MakeSecureLinks(const TCertificates& privateCas) {
  return std::make_shared<TSecureLinks>(privateCas);
}

std::shared_ptr<TUpstream::TLink> MakeSecureLink(TUpstream* owner, net::io_context& io,
                                                 const std::shared_ptr<TSecureLinks>& links) {
  return std::make_shared<TWinHttpLink>(owner, io, links);
}

TCertificates PemCertificates(const std::string& text) {
  TCertificates result;
  for (TPemBlock& block : PemBlocks(text))
    result.push_back(std::move(block.Pem));
  return result;
}

} // namespace gateway
