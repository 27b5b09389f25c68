// Names and security of the named kernel objects (mappings, events, markers, writer locks) on
// Windows. Internal to the win32 backend.
#pragma once

#include "platform/win32/wide.h"

#include <string>
#include <string_view>

namespace platform::win32 {

// The object name as Windows takes it. "Global\" and "Local\" select the machine-wide and the
// session's namespace, as the kernel defines them; a plain name is the session's. The rest of
// the name is the caller's, unchanged (a backslash in it is refused by Windows itself).
// Returns false with error set for an empty name or one longer than Windows allows.
bool KernelObjectName(std::string_view name, std::wstring& result, std::string& error);

// Security attributes for every named object: a DACL that grants the current user (the token's
// user) all access and nobody else anything, so another user's process cannot open our objects,
// in the global namespace included. Handles are not inherited: the programs we start open the
// objects by name. Built once per process; the pointer stays valid for the process's life.
SECURITY_ATTRIBUTES* OwnerOnlySecurity();

// Security attributes for a new file that only the current user may use: a protected DACL (no
// entries inherited from the folder) granting the user full access. Built once per process.
SECURITY_ATTRIBUTES* OwnerOnlyFileSecurity();

// Whether the open file is private to the current user: owned by the user, and its DACL grants
// read or write access to nobody but the user, the system and the administrators (who can take
// any file anyway). reason tells what is wrong otherwise.
bool IsPrivateFile(HANDLE file, std::string& reason);

// The SID of the current user as text (S-1-5-...), for tests and error texts.
std::string CurrentUserSidText();

// "the system's error text (code)" for the last error of a call on the named object.
std::string ObjectErrorText(std::string_view what, std::string_view name, DWORD code);

} // namespace platform::win32
