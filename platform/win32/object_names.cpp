#include "platform/win32/object_names.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>

namespace platform::win32 {

namespace {

// Windows refuses object names longer than MAX_PATH characters.
constexpr std::size_t MaxObjectName = MAX_PATH;

// Tries to enable one privilege in the process token. Creating objects in the global namespace
// from a service-less session and pagefile-backed sections need them on some systems; a process
// that does not have them simply keeps working in the session's namespace, so a failure is not
// an error.
void EnablePrivilege(const wchar_t* privilege) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, privilege, &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

struct TOwnerOnlySecurity {
  SECURITY_DESCRIPTOR Descriptor{};
  SECURITY_ATTRIBUTES Attributes{};
  PACL Dacl = nullptr;
};

TOwnerOnlySecurity* BuildOwnerOnlySecurity() {
  auto* security = new TOwnerOnlySecurity; // lives as long as the process
  InitializeSecurityDescriptor(&security->Descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorControl(&security->Descriptor,
                               SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ,
                               SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ);
  // The current user gets all access an event, a mutex (a subset of the event rights) and a
  // mapping can have; nobody else is named, so nobody else gets anything.
  static wchar_t currentUser[] = L"CURRENT_USER";
  const DWORD rights[] = {EVENT_ALL_ACCESS, EVENT_ALL_ACCESS, FILE_MAP_ALL_ACCESS};
  EXPLICIT_ACCESSW entries[3]{};
  for (int i = 0; i < 3; ++i) {
    entries[i].grfAccessPermissions = rights[i];
    entries[i].grfAccessMode = GRANT_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[i].Trustee.ptstrName = currentUser;
  }
  if (SetEntriesInAclW(3, entries, nullptr, &security->Dacl) == ERROR_SUCCESS)
    SetSecurityDescriptorDacl(&security->Descriptor, TRUE, security->Dacl, FALSE);
  security->Attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  security->Attributes.lpSecurityDescriptor = &security->Descriptor;
  // Not inheritable: a program we start (the gateway connector, a test's peer) must not keep our
  // markers alive after we are gone, nor hold our mappings.
  security->Attributes.bInheritHandle = FALSE;
  EnablePrivilege(L"SeCreateGlobalPrivilege");
  EnablePrivilege(L"SeCreatePagefilePrivilege");
  return security;
}

} // namespace

bool KernelObjectName(std::string_view name, std::wstring& result, std::string& error) {
  constexpr std::string_view local = "Local\\";
  constexpr std::string_view global = "Global\\";
  std::string_view rest = name;
  if (rest.substr(0, global.size()) == global)
    rest.remove_prefix(global.size());
  else if (rest.substr(0, local.size()) == local)
    rest.remove_prefix(local.size());
  if (rest.empty()) {
    error = "empty object name";
    return false;
  }
  result = Widen(name);
  if (result.size() > MaxObjectName) {
    error = "object name longer than " + std::to_string(MaxObjectName) + " characters";
    return false;
  }
  return true;
}

SECURITY_ATTRIBUTES* OwnerOnlySecurity() {
  static TOwnerOnlySecurity* security = BuildOwnerOnlySecurity();
  return &security->Attributes;
}

std::string CurrentUserSidText() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string result;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      result = Narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return result;
}

namespace {

struct TFileSecurity {
  SECURITY_ATTRIBUTES Attributes{};
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
};

TFileSecurity* BuildOwnerOnlyFileSecurity() {
  auto* security = new TFileSecurity; // lives as long as the process
  const std::wstring sddl = L"D:P(A;;FA;;;" + Widen(CurrentUserSidText()) + L")";
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                       &security->Descriptor, nullptr);
  security->Attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  security->Attributes.lpSecurityDescriptor = security->Descriptor;
  security->Attributes.bInheritHandle = FALSE;
  return security;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

} // namespace

SECURITY_ATTRIBUTES* OwnerOnlyFileSecurity() {
  static TFileSecurity* security = BuildOwnerOnlyFileSecurity();
  // Without a descriptor (the user's SID could not be read) the file gets the folder's defaults.
  return security->Descriptor != nullptr ? &security->Attributes : nullptr;
}

bool IsPrivateFile(HANDLE file, std::string& reason) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    reason = "its security cannot be read";
    return false;
  }
  bool ok = true;
  PSID user = nullptr;
  const std::string userText = CurrentUserSidText();
  if (userText.empty() || !ConvertStringSidToSidW(Widen(userText).c_str(), &user) ||
      owner == nullptr || !EqualSid(owner, user)) {
    reason = "it belongs to another user";
    ok = false;
  } else if (dacl == nullptr) {
    reason = "everybody may use it";
    ok = false;
  } else {
    constexpr DWORD dataAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
        continue;
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      PSID sid = &ace->SidStart;
      if ((ace->Mask & dataAccess) == 0 || EqualSid(sid, user) ||
          IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
          IsWellKnown(sid, WinCreatorOwnerRightsSid))
        continue;
      reason = "others may read or write it";
      ok = false;
    }
  }
  if (user != nullptr) LocalFree(user);
  LocalFree(descriptor);
  return ok;
}

std::string ObjectErrorText(std::string_view what, std::string_view name, DWORD code) {
  return std::string(what) + " \"" + std::string(name) + "\": " + ErrorText(code);
}

} // namespace platform::win32
