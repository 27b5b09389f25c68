// The plug-in's private folder of job documents: made when the plug-in starts (leftovers of a run
// that crashed removed then), removed with every file in it when the plug-in finishes. Documents
// in it are named by their job's GUID and made exclusively when their job begins.
#pragma once

#include <string>

namespace solvanta::print {

// Prefix of the folder's name in the temporary folder; a random part follows.
inline constexpr const char* JOB_FOLDER_PREFIX = "solvanta-print-jobs-";

// The folder, made when there is none yet. Raises with the reason when it cannot be made.
std::string JobFolder();
// Removes the folder and every document in it.
void RemoveJobFolder();

} // namespace solvanta::print
