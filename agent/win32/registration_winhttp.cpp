// The registration request on Windows: WinHTTP, synchronous, on the calling thread. The same
// rules as the Linux client: HTTP/1.1, redirects followed to http and https only (at most 10),
// cookies kept for the exchange, TLS 1.2 or later with the certificate and name verified by the
// system, a connect time-out and a bound on the whole exchange.
#include "agent/registration_request.h"

#include "runtime/exceptions.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace pylox {

namespace {

// An empty text returns early because MultiByteToWideChar fails on a length of zero. Otherwise the
// first call only measures and the second fills. The length is passed explicitly, so no terminator
// is counted and the string has exactly the converted size: the two UTF-8 bytes of "é" become one
// wide character.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  if (size <= 0) throw tolvik::Exception("Not a UTF-8 text: " + text);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The system's text for a WinHTTP (or Windows) error.
std::string ErrorText(DWORD error) {
  char buffer[512] = {};
  DWORD length = 0;
  // WinHTTP keeps the texts of its own codes in winhttp.dll, not in the system's message table:
  // 12002, for one, is looked up there.
  if (error >= 12000 && error <= 12999) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                            GetModuleHandleA("winhttp.dll"), error, 0, buffer, sizeof buffer,
                            nullptr);
  }
  // Takes the codes outside that range, and those for which the module gave no text.
  if (length == 0) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            error, 0, buffer, sizeof buffer, nullptr);
  }
  // System messages end in a line break, which would split the message before the code in
  // brackets.
  std::string text(buffer, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  char code[32];
  std::snprintf(code, sizeof code, "WinHTTP error %lu", static_cast<unsigned long>(error));
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// Reads GetLastError itself, so it has to be called straight after the failed call, before another
// Windows call can replace the code. Checks that no Windows call made throw their exception
// directly instead.
[[noreturn]] void Fail(const char* step) {
  throw tolvik::Exception(std::string(step) + ": " + ErrorText(GetLastError()));
}

// Owns one WinHTTP handle and closes it on every way out of Send, a throw included. It takes null
// too, so a caller can wrap a result first and check it afterwards. Copying is deleted because two
// owners would close the same handle twice.
struct THandle {
  HINTERNET Value = nullptr;
  explicit THandle(HINTERNET value) : Value(value) {}
  ~THandle() {
    if (Value != nullptr) WinHttpCloseHandle(Value);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
};

class TWinHttpRequest final : public IRegistrationRequest {
public:
  // Runs one whole exchange and blocks until it ends. An HTTP status such as 404 is a normal
  // result here; exceptions stand for a refused request or a failed exchange.
  THttpResponse Send(const THttpRequest& request) override {
    if (request.Method != "GET" && request.Method != "POST")
      throw tolvik::Exception("Not a request method of the registration: " + request.Method);
    // Taken before any work, so that resolving, connecting and sending count against the same
    // allowance as the reading. A steady clock does not jump when the system time is changed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request.TimeoutMs);
    const std::wstring url = Wide(request.Url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given text instead
    // of copying. The parts therefore need url to stay alive, and they are not null-terminated,
    // which is why the strings below are built with lengths.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
      Fail("Not an address of the registration");
    // WinHttpCrackUrl tells the scheme in any letter case; only these two are ever spoken.
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      throw tolvik::Exception("Not an http or https address: " + request.Url);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // Session, connection and request are declared in this order so that their destructors close
    // them in reverse, each child before its parent.
    THandle session(WinHttpOpen(L"Solvanta.Channels.Agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.Value == nullptr) Fail("Cannot create an HTTP client");
    const int whole = request.TimeoutMs;
    // The four limits are for resolving, connecting, sending and receiving. Each bounds a single
    // step and not their sum, hence the separate deadline in the read loop.
    if (!WinHttpSetTimeouts(session.Value, whole, request.ConnectTimeoutMs, whole, whole))
      Fail("Cannot set the time-outs");
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session.Value, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      // A system without TLS 1.3 in WinHTTP still has 1.2.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(session.Value, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                            sizeof protocols))
        Fail("Cannot ask for TLS 1.2");
    }
    // WinHTTP follows redirects inside WinHttpReceiveResponse, so the status and body read below
    // belong to the last answer.
    DWORD redirects = 10;
    WinHttpSetOption(session.Value, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);

    // Nothing goes over the network yet: WinHTTP connects when the request is sent, so an
    // unreachable host is reported by WinHttpSendRequest.
    THandle connection(WinHttpConnect(session.Value, host.c_str(), parts.nPort, 0));
    if (connection.Value == nullptr) Fail("Cannot connect");
    THandle exchange(WinHttpOpenRequest(connection.Value, Wide(request.Method).c_str(),
                                        target.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure ? WINHTTP_FLAG_SECURE : 0));
    if (exchange.Value == nullptr) Fail("Cannot make the request");
    // On the request itself too: not every WinHTTP hands the session's time-outs down.
    if (!WinHttpSetTimeouts(exchange.Value, whole, request.ConnectTimeoutMs, whole, whole))
      Fail("Cannot set the time-outs");
    // The wait for the answer's headers has a limit of its own in WinHTTP, apart from the receive
    // time-out set above.
    DWORD answerWait = static_cast<DWORD>(whole);
    WinHttpSetOption(exchange.Value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answerWait,
                     sizeof answerWait);
    std::wstring headers;
    for (const auto& [name, value] : request.Headers)
      headers += Wide(name) + L": " + Wide(value) + L"\r\n";
    const bool post = request.Method == "POST";
    // A body given with a GET is left out: its size counts as 0 and no data is passed.
    const auto bodySize = static_cast<DWORD>(post ? request.Body.size() : 0);
    // The header length -1 lets WinHTTP measure the null-terminated text. The body size is given
    // twice, as the part sent now and as the total, so no WinHttpWriteData has to follow. The
    // const_cast only suits the parameter's type.
    if (!WinHttpSendRequest(exchange.Value,
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            post ? const_cast<char*>(request.Body.data()) : WINHTTP_NO_REQUEST_DATA,
                            bodySize, bodySize, 0))
      Fail("Cannot send the request");
    if (!WinHttpReceiveResponse(exchange.Value, nullptr)) Fail("No answer");

    THttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(exchange.Value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      Fail("No status in the answer");
    response.Status = static_cast<int>(status);
    char buffer[8192];
    // A read of zero bytes marks the end of the answer. Bytes beyond MAX_RESPONSE_BODY_BYTES are
    // still read but dropped, so a longer body comes back cut and not as an error: with room for
    // 100 more and 8192 received, 100 are appended.
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline)
        throw tolvik::Exception("The answer took longer than the time allowed");
      DWORD got = 0;
      if (!WinHttpReadData(exchange.Value, buffer, sizeof buffer, &got)) Fail("Cannot read the answer");
      if (got == 0) break;
      if (response.Body.size() < MAX_RESPONSE_BODY_BYTES)
        response.Body.append(buffer, std::min<std::size_t>(got, MAX_RESPONSE_BODY_BYTES -
                                                                   response.Body.size()));
    }
    return response;
  }
};

} // namespace

// The object holds no state: each Send opens and closes its own session, so cookies do not pass
// from one Send to the next.
std::unique_ptr<IRegistrationRequest> MakeRegistrationRequest() {
  return std::make_unique<TWinHttpRequest>();
}

} // namespace pylox
