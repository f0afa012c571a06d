#pragma once
// The error kinds of the SIP library that the grammar and the values raise. The stack core adds
// its own kinds (configuration, state) beside these.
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

}  // namespace corvane
