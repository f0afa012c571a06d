#pragma once
// The error kinds of the SIP library. The grammar and the values raise the first three; the stack
// raises TypeError for a bad argument and the ErrorImpl kinds for misuse. Protocol failures are
// never raised: they arrive as events with an ErrorCause.
#include <stdexcept>
#include <string>

namespace corvane {

// A text that does not have the expected form: a failed parse, malformed UTF-8, a bad escape.
class FormatException : public std::runtime_error {
 public:
  explicit FormatException(const std::string& message) : std::runtime_error(message) {}
};

// A bad argument, such as an unknown start rule name.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
};

// A broken precondition of a value's constructor (a URI without host, a name-addr without URI).
class AssertionError : public std::logic_error {
 public:
  explicit AssertionError(const std::string& message) : std::logic_error(message) {}
};

// The stack's error for a bad argument or a value it cannot use ("Invalid status_code: 99").
class TypeError : public AssertionError {
 public:
  explicit TypeError(const std::string& message) : AssertionError(message) {}
};

// Base of the stack's misuse errors: an error that carries a message text.
class ErrorImpl : public std::runtime_error {
 public:
  explicit ErrorImpl(const std::string& message) : std::runtime_error(message) {}
};

// An operation called in the wrong state; messages begin "Invalid status: ".
class InvalidStateError : public ErrorImpl {
 public:
  explicit InvalidStateError(const std::string& message) : ErrorImpl(message) {}
};

// The media or the dialog is not ready for the operation.
class NotReadyError : public ErrorImpl {
 public:
  explicit NotReadyError(const std::string& message) : ErrorImpl(message) {}
};

// An operation that is not supported in this direction (answering an outgoing call).
class NotSupportedError : public ErrorImpl {
 public:
  explicit NotSupportedError(const std::string& message) : ErrorImpl(message) {}
};

}  // namespace corvane
