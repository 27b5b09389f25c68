/*
 * Tracks a thread's newest Exception through a thread-local pointer that construction sets and the
 * same object's destruction clears, and turns exceptions into bounded log text.
 */
#include "runtime/exceptions.h"

#include "platform/process.h"

#include <atomic>
#include <typeinfo>

namespace tolvik {

namespace {
thread_local const Exception* tNewest = nullptr;
std::atomic<std::uint64_t> GSerial{0};

// Cuts before it trims, so a long text may end up below 2048 characters; blank text gives an empty
// string.
std::string Trim(std::string text) {
  constexpr size_t kMaxText = 2048;
  if (text.size() > kMaxText) text.resize(kMaxText);
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}
} // namespace

Exception::Exception(const std::string& message) : std::runtime_error(message), FSerial(++GSerial) {
  tNewest = this;
}

// A copy takes its own serial and becomes the newest, so destroying its source afterwards leaves
// the pointer on the copy.
Exception::Exception(const Exception& other) : std::runtime_error(other), FSerial(++GSerial) {
  tNewest = this;
}

Exception& Exception::operator=(const Exception& other) {
  std::runtime_error::operator=(other);
  return *this;
}

Exception::~Exception() {
  if (tNewest == this) tNewest = nullptr;
}

std::string Exception::ClassName() const {
  return platform::ShortTypeName(typeid(*this));
}

void Abort() {
  throw EAbort();
}

const Exception* NewestException() {
  return tNewest;
}

std::string ExceptionText(const std::exception& e) {
  std::string cls;
  if (auto* own = dynamic_cast<const Exception*>(&e)) {
    cls = own->ClassName();
  } else {
    cls = platform::ShortTypeName(typeid(e));
  }
  return Trim(cls + ": " + e.what());
}

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    // Rethrowing is how the object behind the pointer is reached.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ExceptionText(ex);
  } catch (...) {
    return "Unknown exception";
  }
}

} // namespace tolvik
