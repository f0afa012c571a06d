#pragma once
// The cloud directory's error: one sentence that the contacts screens show unchanged. The cloud
// identity client raises it too.

#include <stdexcept>

#include <QString>

namespace quillmarsh {

class CloudContactsException : public std::runtime_error {
 public:
  explicit CloudContactsException(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

}  // namespace quillmarsh
