#include "print/job_folder.h"

#include "platform/private_file.h"
#include "print/print_jobs.h"
#include "runtime/log.h"

#include <mutex>

namespace solvanta::print {

namespace {

std::mutex GFolderLock;

platform::TPrivateFolder& Folder() {
  // Never destroyed: the plug-in's Finish removes the folder, and a process that ends without it
  // leaves a folder the next run clears.
  static auto* folder = new platform::TPrivateFolder;
  return *folder;
}

} // namespace

std::string JobFolder() {
  std::lock_guard lock(GFolderLock);
  platform::TPrivateFolder& folder = Folder();
  if (!folder.Held()) {
    // Jobs that a run which ended in the middle of them left at the spooler are cancelled.
    folder.Create(JOB_FOLDER_PREFIX, [](const std::string& leftover) {
      PrintState()->Backend().CancelLeftoverJobs(leftover);
    });
    tolvik::LogMessage("Job documents are kept in " + folder.Path());
  }
  return folder.Path();
}

void RemoveJobFolder() {
  std::lock_guard lock(GFolderLock);
  Folder().Remove();
}

} // namespace solvanta::print
