// The registration request on Linux: libcurl, synchronous, on the calling thread.
#include "agent/registration_request.h"

#include "runtime/exceptions.h"

#include <curl/curl.h>

#include <algorithm>

namespace pylox {

namespace {

// Performs one HTTP exchange per Send call on a fresh curl handle, set up from the request and
// released when Send returns or throws. The library's own set-up runs once per process and its
// result is kept, so after a failure each later Send throws too. The body reaches the response
// through a callback during the transfer, and the status is read afterwards. A failed transfer
// raises; an HTTP error status is returned like any other.
void GlobalCurlInit() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (status != CURLE_OK) throw tolvik::Exception(curl_easy_strerror(status));
}

// Curl takes a return value other than the delivered size as a write error and aborts, so dropped
// bytes are counted too. With 65000 bytes kept and 1000 arriving, 536 are appended and 1000
// returned.
size_t KeepBody(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const size_t bytes = size * count;
  if (body->size() < MAX_RESPONSE_BODY_BYTES)
    body->append(data, std::min(bytes, MAX_RESPONSE_BODY_BYTES - body->size()));
  return bytes;
}

// Curl does not copy the header list, so it must live until the transfer is over.
struct TCurlHandle {
  CURL* Handle = curl_easy_init();
  curl_slist* Headers = nullptr;
  char Error[CURL_ERROR_SIZE] = {};
  ~TCurlHandle() {
    if (Headers != nullptr) curl_slist_free_all(Headers);
    if (Handle != nullptr) curl_easy_cleanup(Handle);
  }
};

class TCurlRequest final : public IRegistrationRequest {
public:
  THttpResponse Send(const THttpRequest& request) override {
    GlobalCurlInit();
    TCurlHandle curl;
    if (curl.Handle == nullptr) throw tolvik::Exception("Cannot create an HTTP client");
    CURL* h = curl.Handle;
    for (const auto& [name, value] : request.Headers)
      curl.Headers = curl_slist_append(curl.Headers, (name + ": " + value).c_str());
    THttpResponse response;
    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl.Error);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.Headers);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, ""); // cookies accepted for the exchange
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.TimeoutMs));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // https (in any letter case): TLS 1.2 or later, the server's certificate and name verified.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Time-outs must not rely on signals in a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.Body);
    if (request.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Curl keeps only the pointer, so the body must stay unchanged until the transfer ends. The
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    } else if (request.Method != "GET") {
      throw tolvik::Exception("Not a request method of the registration: " + request.Method);
    }
    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
      // The buffer starts zeroed: still empty, it means curl gave no detail, and the general text
      // for the code serves.
      throw tolvik::Exception(curl.Error[0] != '\0' ? curl.Error : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.Status = static_cast<int>(status);
    return response;
  }
};

} // namespace

std::unique_ptr<IRegistrationRequest> MakeRegistrationRequest() {
  return std::make_unique<TCurlRequest>();
}

} // namespace pylox
