// The owner dispatcher of a Win32 message loop: every thread that makes one gets a message-only
// window, and a call is a message posted to it. A thread's posted messages come out of its queue
// in the order they went in, so the calls run in the order they were posted; each carries a weak
// token of its dispatcher and is dropped, not run, once the dispatcher has gone.
#include "agent/owner_dispatcher.h"

#include <memory>

namespace solvanta {

namespace {

constexpr UINT WM_RUN_CALL = WM_APP + 17;
constexpr const wchar_t* kWindowClass = L"SolvantaAgentDispatcher";

struct TPostedCall {
  std::weak_ptr<void> Alive;
  std::function<void()> Call;
};

LRESULT CALLBACK DispatcherProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_RUN_CALL) return DefWindowProcW(window, message, wParam, lParam);
  std::unique_ptr<TPostedCall> posted(reinterpret_cast<TPostedCall*>(lParam));
  if (posted && !posted->Alive.expired()) posted->Call();
  return 0;
}

// The calling thread's window, made on first use; it lives as long as the thread.
HWND ThreadWindow() {
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DispatcherProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  thread_local HWND window = registered == 0 ? nullptr
                                             : CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0,
                                                               HWND_MESSAGE, nullptr,
                                                               GetModuleHandleW(nullptr), nullptr);
  return window;
}

class TWin32Dispatcher final : public IOwnerDispatcher {
public:
  TWin32Dispatcher() : FWindow(ThreadWindow()) {}

  void Post(std::function<void()> call) override {
    if (FWindow == nullptr) return;
    auto posted = std::make_unique<TPostedCall>(TPostedCall{FAlive, std::move(call)});
    if (PostMessageW(FWindow, WM_RUN_CALL, 0, reinterpret_cast<LPARAM>(posted.get())))
      posted.release(); // the window's procedure owns it now
  }

private:
  HWND FWindow;
  std::shared_ptr<void> FAlive = std::make_shared<int>(0);
};

} // namespace

std::shared_ptr<IOwnerDispatcher> MakeThreadDispatcher() {
  return std::make_shared<TWin32Dispatcher>();
}

} // namespace solvanta
