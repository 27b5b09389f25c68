#include "platform/program_start.h"

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace platform {

namespace {

// One argument quoted so that the started program's CommandLineToArgvW (and the C runtime's
// splitter) gives back exactly this text: no argument can add another or end the list early.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled and the quote
    // escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote every backslash is doubled so that none escapes it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

} // namespace

void ReapStartedPrograms() {
  // Nothing to collect: a Windows process leaves no zombie, and the shell start keeps no handle.
}

// The shell's "open" of a hidden window, not waited for. The file is checked first so that a
// missing program is reported to the caller instead of in the shell's error box.
bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& args,
                          std::string* error) {
  const std::wstring file = win32::Widen(path);
  const DWORD attributes = ::GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (error) *error = path + ": " + win32::ErrorText(::GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (error) *error = path + ": is a folder";
    return false;
  }
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += QuotedArgument(win32::Widen(arg));
  }
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", file.c_str(),
                      parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_HIDE);
  // Values above 32 mean success; the others are the shell's error codes.
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) {
    if (error) *error = path + ": the shell could not start it (code " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

} // namespace platform
