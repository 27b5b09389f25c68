// The file printer of the Windows back-end: the client of the file printer COM server
// (Solvanta.Channels.Print.XPSFilePrinter.dll, registered by regasm), called late-bound through
// IDispatch. XPS and PDF documents are printed only by it: without the server they fail with a
// text that names what is missing.
#include "print/win32/file_printer.h"

#include "platform/win32/wide.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"

#include <oleauto.h>

namespace solvanta::print::win32 {

using platform::win32::Narrow;
using platform::win32::Widen;

namespace {

// {D4B331F0-AB1B-4EDB-9C36-3EBC5A47676B}
constexpr CLSID kFilePrinterClass = {
    0xd4b331f0, 0xab1b, 0x4edb, {0x9c, 0x36, 0x3e, 0xbc, 0x5a, 0x47, 0x67, 0x6b}};
constexpr DISPID kPrintXpsFile = 1;
constexpr DISPID kPrintPdfFile = 2;
constexpr DISPID kLastError = 3;

std::string HResultText(HRESULT result) {
  return tolvik::Format("0x%.8x", static_cast<unsigned>(result)) + " " +
         platform::win32::ErrorText(static_cast<DWORD>(result));
}

class TComScope {
public:
  TComScope() : FResult(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~TComScope() {
    if (SUCCEEDED(FResult)) ::CoUninitialize();
  }
  TComScope(const TComScope&) = delete;
  TComScope& operator=(const TComScope&) = delete;

private:
  HRESULT FResult;
};

class TBstr {
public:
  explicit TBstr(const std::string& text) : FValue(::SysAllocString(Widen(text).c_str())) {}
  ~TBstr() { ::SysFreeString(FValue); }
  TBstr(const TBstr&) = delete;
  TBstr& operator=(const TBstr&) = delete;
  BSTR Get() const { return FValue; }

private:
  BSTR FValue;
};

// The server's object for one call: made on the calling thread, in its apartment, so that calls
// of several threads never cross apartments.
class TServer {
public:
  TServer() {
    const HRESULT made = ::CoCreateInstance(kFilePrinterClass, nullptr,
                                            CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                            IID_IDispatch, reinterpret_cast<void**>(&FDispatch));
    if (made == REGDB_E_CLASSNOTREG || made == CO_E_CLASSSTRING)
      throw tolvik::Exception(
          "the file printer component (Solvanta.Channels.Print.XPSFilePrinter.dll, class "
          "{D4B331F0-AB1B-4EDB-9C36-3EBC5A47676B}) is not registered on this computer");
    if (FAILED(made))
      throw tolvik::Exception("the file printer component cannot be started: " +
                              HResultText(made));
  }
  ~TServer() {
    if (FDispatch != nullptr) FDispatch->Release();
  }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Calls the method with the arguments (given in order; IDispatch takes them last first).
  VARIANT Call(DISPID method, std::vector<VARIANT> arguments) {
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS params{};
    params.rgvarg = reversed.empty() ? nullptr : reversed.data();
    params.cArgs = static_cast<UINT>(reversed.size());
    VARIANT result;
    ::VariantInit(&result);
    EXCEPINFO exception{};
    UINT badArgument = 0;
    const HRESULT called = FDispatch->Invoke(method, IID_NULL, LOCALE_USER_DEFAULT,
                                             DISPATCH_METHOD, &params, &result, &exception,
                                             &badArgument);
    if (FAILED(called)) {
      std::string text = "the file printer component failed: ";
      if (called == DISP_E_EXCEPTION && exception.bstrDescription != nullptr)
        text += Narrow(exception.bstrDescription);
      else
        text += HResultText(called);
      ::SysFreeString(exception.bstrSource);
      ::SysFreeString(exception.bstrDescription);
      ::SysFreeString(exception.bstrHelpFile);
      throw tolvik::Exception(text);
    }
    return result;
  }

  std::string LastError() {
    VARIANT result = Call(kLastError, {});
    std::string text;
    if (result.vt == VT_BSTR && result.bstrVal != nullptr) text = Narrow(result.bstrVal);
    ::VariantClear(&result);
    return text;
  }

private:
  IDispatch* FDispatch = nullptr;
};

thread_local std::string tLastError;
thread_local bool tPrinted = false;

class TComFilePrinter : public IFilePrinter {
public:
  bool PrintXPSFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Print(kPrintXpsFile, printerName, filePath, docName, waitAndDeleteFile);
  }
  bool PrintPDFFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Print(kPrintPdfFile, printerName, filePath, docName, waitAndDeleteFile);
  }
  // After a print call of this thread: its failure. Before any: the server's own last error,
  // which connects to it, so that a missing server shows when the plug-in starts (it raises).
  std::string LastError() override {
    if (tPrinted) return tLastError;
    TComScope com;
    TServer server;
    return server.LastError();
  }

private:
  bool Print(DISPID method, const std::string& printerName, const std::string& filePath,
             const std::string& docName, bool waitAndDeleteFile) {
    tPrinted = true;
    tLastError.clear();
    try {
      TComScope com;
      TServer server;
      TBstr printer(printerName);
      TBstr file(filePath);
      TBstr title(docName);
      std::vector<VARIANT> arguments(4);
      for (VARIANT& v : arguments) ::VariantInit(&v);
      arguments[0].vt = VT_BSTR;
      arguments[0].bstrVal = printer.Get();
      arguments[1].vt = VT_BSTR;
      arguments[1].bstrVal = file.Get();
      arguments[2].vt = VT_BSTR;
      arguments[2].bstrVal = title.Get();
      arguments[3].vt = VT_BOOL;
      arguments[3].boolVal = waitAndDeleteFile ? VARIANT_TRUE : VARIANT_FALSE;
      VARIANT result = server.Call(method, arguments);
      VARIANT asBool;
      ::VariantInit(&asBool);
      const bool printed = SUCCEEDED(::VariantChangeType(&asBool, &result, 0, VT_BOOL)) &&
                           asBool.boolVal != VARIANT_FALSE;
      ::VariantClear(&result);
      if (!printed) {
        tLastError = server.LastError();
        if (tLastError.empty()) tLastError = "the file printer component did not print the file";
      }
      return printed;
    } catch (const std::exception& e) {
      tLastError = e.what();
      return false;
    }
  }
};

} // namespace

std::unique_ptr<IFilePrinter> NewComFilePrinter() {
  return std::make_unique<TComFilePrinter>();
}

} // namespace solvanta::print::win32
