/*
 * Gives errors from detached work a last destination: the process-wide handler if one is set,
 * otherwise stderr, with describeException turning the error into text.
 */
#include "quillmarsh/core/detach.h"

#include <cstdio>
#include <stdexcept>

namespace quillmarsh {

namespace {
ErrorHandler& unhandledHandler() {
  static ErrorHandler handler;
  return handler;
}
}  // namespace

ErrorHandler setUnhandledErrorHandler(ErrorHandler handler) {
  auto previous = std::move(unhandledHandler());
  unhandledHandler() = std::move(handler);
  return previous;
}

// Being noexcept, this would terminate the program if an exception escaped, so a throwing handler
// ends in the catch below, whose fixed text needs no formatting.
void reportUnhandledError(std::exception_ptr error) noexcept {
  try {
    if (auto& handler = unhandledHandler()) {
      handler(error);
      return;
    }
    std::fprintf(stderr, "Unhandled error in detached work: %s\n", describeException(error).c_str());
  } catch (...) {
    std::fputs("Unhandled error in detached work (the handler failed too)\n", stderr);
  }
}

std::string describeException(std::exception_ptr error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quillmarsh
