// A plug-in module the Agent has loaded, owned until it is freed or handed on. The scan inspects
// a candidate and, when it is listed, hands the same loaded module to the host: a plug-in's
// start-up code runs once per scan, not once to inspect it and again to host it.
#pragma once

#include "platform/module.h"

#include <string>
#include <utility>

namespace pylox {

class TPluginModule {
public:
  TPluginModule() = default;
  TPluginModule(std::string path, platform::TModuleHandle handle)
      : FPath(std::move(path)), FHandle(handle) {}
  ~TPluginModule() { Free(); }
  TPluginModule(TPluginModule&& other) noexcept
      : FPath(std::move(other.FPath)), FHandle(std::exchange(other.FHandle, nullptr)) {}
  TPluginModule& operator=(TPluginModule&& other) noexcept {
    if (this != &other) {
      Free();
      FPath = std::move(other.FPath);
      FHandle = std::exchange(other.FHandle, nullptr);
    }
    return *this;
  }
  TPluginModule(const TPluginModule&) = delete;
  TPluginModule& operator=(const TPluginModule&) = delete;

  bool Loaded() const { return FHandle != nullptr; }
  const std::string& Path() const { return FPath; }
  platform::TModuleHandle Handle() const { return FHandle; }
  void* Symbol(const char* name) const { return platform::ModuleSymbol(FHandle, name); }
  // The handle, no longer owned here.
  platform::TModuleHandle Release() { return std::exchange(FHandle, nullptr); }
  void Free() {
    if (FHandle != nullptr) platform::FreeModule(std::exchange(FHandle, nullptr));
  }

private:
  std::string FPath;
  platform::TModuleHandle FHandle = nullptr;
};

} // namespace pylox
