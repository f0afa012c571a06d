#pragma once
// SecureStorage over QtKeychain: the Secret Service on Linux, the Credential Manager on Windows.
// The plain-text fallback is always off: without a keyring an operation fails, it never writes a
// file. Errors carry QtKeychain's error number as their code.

#include "quillmarsh/secure_storage/secure_storage.h"

namespace quillmarsh {

class KeychainSecureStorage final : public SecureStorage {
 public:
  // Entries are kept under `service` (the keyring item's service attribute).
  explicit KeychainSecureStorage(QString service = QStringLiteral("Quillmarsh"));

  QCoro::Task<std::optional<QString>> read(QString name) override;
  QCoro::Task<> write(QString name, QString value) override;
  QCoro::Task<> remove(QString name) override;

 private:
  QString service_;
};

}  // namespace quillmarsh
