// Failures inside the system are exceptions of these classes; every boundary (C export, callback,
// thread entry) turns them into results.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace tolvik {

// Base of the system's own exceptions. Each one registers itself as the thread's newest exception
// while it exists, so that a trace scope the exception unwinds through can name and report it.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // Class name as shown in logs ("Exception", "EAbort", ...).
  virtual std::string ClassName() const;

  // Tells exceptions apart even when one is made where an earlier one lay in memory.
  std::uint64_t Serial() const { return FSerial; }

private:
  std::uint64_t FSerial;
};

// A silent abort: the failure has already been logged; the nearest handler absorbs it.
class EAbort : public Exception {
public:
  EAbort() : Exception("Operation aborted") {}
  std::string ClassName() const override { return "EAbort"; }
};

[[noreturn]] void Abort();

// The newest system exception alive on this thread, or null. Valid while that exception lives.
const Exception* NewestException();

// "Class: message" for any exception, at most 2048 characters, trimmed.
std::string ExceptionText(const std::exception& e);
std::string ExceptionText(const std::exception_ptr& e);

} // namespace tolvik
