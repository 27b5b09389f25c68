// Solvanta.Channels.Print.XpsRender <XPS file> <PDF file>: renders one XPS document to one PDF
// file. The print plug-in runs it as a child process under memory and time limits, so that a
// document built to exhaust memory or time costs this process only. Exit codes are those of
// print/xps_render.h; a failure leaves its reason, one line a user can act on, on standard error.
#include "print/xps_render.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace {

using namespace solvanta::print;

[[noreturn]] void Fail(int code, const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
  // No destructors and no exit handlers: after a failed allocation the libraries' state is not
  // worth tidying, and the parent only reads the code and the line.
  _exit(code);
}

// GLib ends the process on a failed allocation (g_malloc) with a fatal error message; the message
// is turned into the out-of-memory exit code here, before GLib aborts.
void OnGLibError(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message,
                 gpointer /*data*/) {
  const std::string text = message != nullptr ? message : "";
  if (text.find("failed to allocate") != std::string::npos)
    Fail(kXpsRenderNoMemory, TXpsOutOfMemory().what());
  Fail(kXpsRenderFailed, "XPS document cannot be converted to PDF: " + text);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    Fail(kXpsRenderUsage, "usage: Solvanta.Channels.Print.XpsRender <XPS file> <PDF file>");
  // Local files only: no GIO module (gvfs) is loaded and no desktop service is contacted.
  g_setenv("GIO_USE_VFS", "local", TRUE);
  g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL),
                    OnGLibError, nullptr);
  try {
    RenderXpsToPdfFile(argv[1], argv[2]);
  } catch (const TXpsOutOfMemory& e) {
    Fail(kXpsRenderNoMemory, e.what());
  } catch (const std::bad_alloc&) {
    Fail(kXpsRenderNoMemory, TXpsOutOfMemory().what());
  } catch (const std::exception& e) {
    Fail(kXpsRenderFailed, e.what());
  }
  return kXpsRenderDone;
}
