#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace platform {

namespace {
thread_local std::string tLastError;

struct TSearch {
  const char* FileName;
  std::string Path;
};

int MatchLoaded(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<TSearch*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  const char* slash = std::strrchr(info->dlpi_name, '/');
  const char* base = slash ? slash + 1 : info->dlpi_name;
  if (std::strcmp(base, search->FileName) != 0) return 0;
  search->Path = info->dlpi_name;
  return 1;
}
} // namespace

TModuleHandle LoadModule(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    tLastError = error ? error : "unknown error";
  }
  return handle;
}

TModuleHandle FindLoadedModule(const std::string& fileName) {
  TSearch search{fileName.c_str(), {}};
  if (::dl_iterate_phdr(MatchLoaded, &search) == 0) return nullptr;
  // RTLD_NOLOAD only hands out the handle of the loaded object; give the reference it took back
  // at once, like a module handle that is not counted. The host keeps the module loaded.
  void* handle = ::dlopen(search.Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle;
}

void* ModuleSymbol(TModuleHandle module, const char* name) {
  if (module == nullptr) return nullptr;
  return ::dlsym(module, name);
}

void FreeModule(TModuleHandle module) {
  if (module != nullptr) ::dlclose(module);
}

std::string LastModuleError() {
  return tLastError;
}

} // namespace platform
