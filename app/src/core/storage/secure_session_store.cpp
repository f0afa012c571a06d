/*
 * Keeps the session's credentials and the database key in a single entry of the platform's secure
 * storage, as a versioned JSON object of strings. The first use loads that entry, or gathers the
 * older one-entry-per-key layout, finishes the migration and caches the values. Reads wait for the
 * updates already queued and then take the cached values. Updates run one after another, each
 * changing a copy, writing it and only then replacing the cache. Platform errors mostly surface as
 * SecureStorageException, and secrets are registered with the log's redactor when they are loaded
 * or written.
 */
#include "core/storage/secure_session_store.h"

#include <array>

#include <QByteArray>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {

namespace {

// Part of each name in the vault and of each legacy entry, so changing it would make values
// already stored impossible to find.
const QString kPrefix = QStringLiteral("com.quillmarsh.tarnwick.v2.");

// Keys of the values object, without the prefix.
constexpr const char* kAccessToken = "auth.access_token";
constexpr const char* kAuthHash = "auth.hash";
constexpr const char* kAccountName = "auth.account_name";
constexpr const char* kDeviceId = "device.id";
constexpr const char* kDeviceUsername = "device.username";
constexpr const char* kDevicePassword = "device.password";
// Not among the session secrets, so it survives clearSession() and the chosen device is still
// known at the next sign-in.
constexpr const char* kPreferredDeviceId = "device.preferred_id";
// Also kept by clearSession(): the database file can be read only with this key, and it holds
// preferences that outlast a session.
constexpr const char* kDatabaseKey = "database.key";
constexpr const char* kLegacyDeviceId = "migration.legacy_device_id";
// Holds "complete" once the legacy entries are erased; any other state makes the next load repeat
// the erasing.
constexpr const char* kSecretsRemoved = "migration.legacy_secrets_removed";

// The six secrets of a session, in the order their legacy entries are deleted.
constexpr std::array<const char*, 6> kSessionSecrets{
    kAccessToken, kAuthHash, kAccountName, kDeviceId, kDeviceUsername, kDevicePassword};
// The legacy entries that are taken over.
constexpr std::array<const char*, 9> kLegacyKeys{
    kAccessToken,    kAuthHash,          kAccountName, kDeviceId,      kDeviceUsername,
    kDevicePassword, kPreferredDeviceId, kDatabaseKey, kLegacyDeviceId};

// Gives for example "com.quillmarsh.tarnwick.v2.auth.hash" for kAuthHash, as a std::string because
// the JSON object is keyed that way.
std::string fullKey(const char* key) {
  return (kPrefix + QLatin1String(key)).toStdString();
}

// A missing key and a value that is not a string both give nullopt; an empty string is returned as
// it is, and callers that treat it as missing add nonEmpty().
std::optional<QString> valueOf(const Json& values, const char* key) {
  const auto found = values.find(fullKey(key));
  if (found == values.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
}

std::optional<QString> nonEmpty(std::optional<QString> value) {
  if (value && value->isEmpty()) return std::nullopt;
  return value;
}

// The platform's numeric code, or none (shown as "unavailable").
std::optional<QString> nativeErrorCode(const SecureStoragePlatformError& error) {
  // The code is used only when it is a plain number, such as "-123". Otherwise a message starting
  // with "Code: -123" gives "-123"; the anchor at the start keeps numbers later in the text from
  // being taken for a code.
  static const QRegularExpression codeOnly(QStringLiteral("^-?[0-9]{1,8}$"));
  static const QRegularExpression codeInMessage(QStringLiteral("^Code: (-?[0-9]{1,8})"));
  if (codeOnly.match(error.code()).hasMatch()) return error.code();
  const auto match = codeInMessage.match(error.message().value_or(QString()));
  if (match.hasMatch()) return match.captured(1);
  return std::nullopt;
}

QString newDatabaseKey() {
  // The bytes can start uninitialized because generate() fills the whole range. The length must
  // stay a multiple of 4, as the buffer is filled as 32-bit words: 32 bytes are 8 words and become
  // 44 base64url characters, the last one a "=".
  QByteArray bytes(32, Qt::Uninitialized);
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

}  // namespace

// The base class is initialized first, so the message is built while action and code are still
// intact; only then are they moved into the members. An example is "Secure storage could not read
// the account vault (code unavailable)."
SecureStorageException::SecureStorageException(QString action, QString code)
    : std::runtime_error(
          ("Secure storage could not " + action + " (code " + code + ").").toStdString()),
      action_(std::move(action)),
      code_(std::move(code)) {}

PlatformSecureSessionStore::PlatformSecureSessionStore(std::shared_ptr<SecureStorage> storage,
                                                       AppLog* log)
    : storage_(std::move(storage)), log_(log) {}

// With no log given, the application's log is looked up at each call, not when the store is built.
AppLog& PlatformSecureSessionStore::log() {
  return log_ ? *log_ : AppLog::instance();
}

// ---- the storage operations ------------------------------------------------------------------

namespace {

// Runs one platform call as the named storage operation: a platform error is logged and becomes
// a SecureStorageException; any other error passes unchanged.
template <typename T>
QCoro::Task<T> storageOperation(AppLog& log, QString action, QCoro::Task<T> call) {
  std::optional<SecureStorageException> failure;
  try {
    // A task without a result has nothing to pass to co_return, so the two cases need separate
    // branches.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(call);
      co_return;
    } else {
      co_return co_await std::move(call);
    }
  } catch (const SecureStoragePlatformError& error) {
    log.error(LogSource::storage, QStringLiteral("secure_session_store._writeVault"), error);
    failure.emplace(action, nativeErrorCode(error).value_or(QStringLiteral("unavailable")));
  }
  // Reached only after the handler has filled failure: success has already returned, and an error
  // of another type has left the function.
  throw *failure;
}

}  // namespace

// Logs under its own label and rethrows the platform error unchanged, so that the storageOperation
// around it can turn it into a SecureStorageException.
QCoro::Task<> PlatformSecureSessionStore::eraseLegacySecret(QString key) {
  try {
    co_await storage_->remove(key);
  } catch (const SecureStoragePlatformError& error) {
    log().error(LogSource::storage, QStringLiteral("secure_session_store._eraseLegacySecret"),
                error);
    throw;
  }
}

// Removes the old separate entries, not the values in the vault. The first failure ends the loop
// and leaves the later entries in place for another attempt.
QCoro::Task<> PlatformSecureSessionStore::eraseLegacySecrets() {
  for (const char* key : kSessionSecrets) {
    co_await storageOperation(log(), QStringLiteral("remove a migrated credential"),
                              eraseLegacySecret(QString::fromStdString(fullKey(key))));
  }
}

// ---- loading ----------------------------------------------------------------------------------

Json PlatformSecureSessionStore::decodeVault(const QString& text) {
  QByteArray json;
  const QString prefix = QLatin1String(kEncodedPrefix);
  // Two forms are read: the prefix followed by base64url text, or plain JSON. writeVault()
  // produces the plain one.
  if (text.startsWith(prefix)) {
    auto decoded = QByteArray::fromBase64Encoding(
        text.mid(prefix.size()).toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1() can alter characters it cannot represent, so the text is also compared with its
    // UTF-8 form. The two agree only for pure ASCII: "é" is one byte in the first and two in the
    // second, and is refused.
    if (!decoded || text.mid(prefix.size()).toLatin1() != text.mid(prefix.size()).toUtf8()) {
      throw VaultFormatException("The secure credential vault is not valid base64url text.");
    }
    json = *decoded;
  } else {
    json = text.toUtf8();
  }
  const Json document = parseJson(std::string_view(json.constData(), std::size_t(json.size())));
  if (document.is_discarded()) {
    throw VaultFormatException("The secure credential vault is not valid JSON.");
  }
  const auto invalid = [] {
    return VaultFormatException("The secure credential vault is invalid.");
  };
  if (!document.is_object()) throw invalid();
  const auto version = document.find("version");
  // Compared as a number, so both 1 and 1.0 pass, while the string "1" does not.
  if (version == document.end() || !version->is_number() || version->get<double>() != 1.0) {
    throw invalid();
  }
  const auto values = document.find("values");
  if (values == document.end() || !values->is_object()) throw invalid();
  // One value of another type rejects the whole vault. Without this check valueOf() would report
  // that entry as missing, and the damage would go unnoticed.
  for (const auto& item : values->items()) {
    if (!item.value().is_string()) throw invalid();
  }
  return *values;
}

QCoro::Task<Json> PlatformSecureSessionStore::loadVault() {
  if (values_) {
    // A copy: QCoro's co_return moves from any lvalue whose type differs from the task's, and
    // picks that overload for a plain lvalue of the same type too.
    Json copy = *values_;
    co_return copy;
  }
  co_return co_await load_.run([this]() { return loadAndKeep(); });
}

QCoro::Task<Json> PlatformSecureSessionStore::loadAndKeep() {
  // values_ is set only when loading has succeeded; after an error it stays empty, and a
  // half-finished migration is not mistaken for loaded data.
  Json values = co_await loadVaultFromStorage();
  values_ = values;
  co_return values;
}

QCoro::Task<Json> PlatformSecureSessionStore::loadVaultFromStorage() {
  const auto stored = co_await storageOperation(log(), QStringLiteral("read the account vault"),
                                                storage_->read(QLatin1String(kVaultEntry)));
  Json values = Json::object();
  // The older layout is consulted only when there is no vault entry. An entry that cannot be
  // decoded throws instead, so old values never silently replace it.
  if (stored) {
    values = decodeVault(*stored);
  } else {
    // The earlier layout, one entry per key. The storage cannot list its entries, so each known
    // name is read; a failure here reaches the caller as the platform reported it.
    for (const char* key : kLegacyKeys) {
      const auto legacy = co_await storage_->read(QString::fromStdString(fullKey(key)));
      if (legacy && *legacy != QLatin1String(kErasedCredential)) values[fullKey(key)] = *legacy;
    }
  }
  // The order protects against an interruption. The values are saved in the vault before their
  // legacy entries are erased, and the mark is written last. If the run stops in between, the next
  // load finds the vault without the mark and erases again, with nothing lost.
  if (valueOf(values, kSecretsRemoved) != QStringLiteral("complete")) {
    if (!values.empty()) co_await writeVault(values);
    co_await eraseLegacySecrets();
    Json marked = values;
    marked[fullKey(kSecretsRemoved)] = "complete";
    co_await writeVault(marked);
    values = std::move(marked);
  }
  // Needed for a vault already marked complete, where no writeVault() has run to register its
  // secrets.
  registerSecrets(values);
  co_return values;
}

void PlatformSecureSessionStore::registerSecrets(const Json& values) {
  QStringList secrets;
  for (const char* key : kSessionSecrets) {
    if (auto value = valueOf(values, key)) secrets << *value;
  }
  if (auto value = valueOf(values, kDatabaseKey)) secrets << *value;
  log().redactor().registerSecrets(secrets);
}

// ---- writing and updates -----------------------------------------------------------------------

QCoro::Task<> PlatformSecureSessionStore::writeVault(Json values) {
  // Done before the write, so the new secrets are already known to the redactor if the write fails
  // and its error is logged.
  registerSecrets(values);
  Json document = Json::object();
  // Must agree with the version decodeVault() accepts, or the next start could not read what was
  // written here.
  document["version"] = 1;
  document["values"] = std::move(values);
  const QString text = QString::fromStdString(dumpJson(document));
  co_await storageOperation(log(), QStringLiteral("save the account vault"),
                            storage_->write(QLatin1String(kVaultEntry), text));
}

QCoro::Task<Json> PlatformSecureSessionStore::runUpdate(std::function<void(Json&)> change) {
  // Loads through the cache or the shared load, never through the chain it runs on.
  Json copy = co_await loadVault();
  // The change works on a copy, and values_ follows only after the write succeeds. A failed write
  // leaves the cache at the last values known to be stored.
  change(copy);
  co_await writeVault(copy);
  values_ = copy;
  co_return copy;
}

// The load, change and write of one update finish before the next begins. Otherwise two updates
// could start from the same values and the later write would drop the earlier change.
QCoro::Task<Json> PlatformSecureSessionStore::updateVault(std::function<void(Json&)> change) {
  auto step = [this, change = std::move(change)]() { return runUpdate(change); };
  co_return co_await updates_.run(std::move(step));
}

QCoro::Task<Json> PlatformSecureSessionStore::readValues() {
  // Waits for the updates queued so far, not for later ones.
  auto turn = []() -> QCoro::Task<> { co_return; };
  co_await updates_.run(turn);
  co_return co_await loadVault();
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readValue(const char* key) {
  const Json values = co_await readValues();
  co_return valueOf(values, key);
}

// ---- the operations --------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readAccessToken() {
  return readValue(kAccessToken);
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readAuthHash() {
  return readValue(kAuthHash);
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readAccountName() {
  return readValue(kAccountName);
}

QCoro::Task<std::optional<QString>> PlatformSecureSessionStore::readPreferredDeviceId() {
  co_return nonEmpty(co_await readValue(kPreferredDeviceId));
}

QCoro::Task<std::optional<DeviceSecret>> PlatformSecureSessionStore::readDeviceSecret() {
  // All three parts come from one snapshot, so an update running meanwhile cannot pair an old id
  // with a new password. If any part is missing or empty, there is no device secret.
  const Json values = co_await readValues();
  const auto id = nonEmpty(valueOf(values, kDeviceId));
  const auto username = nonEmpty(valueOf(values, kDeviceUsername));
  const auto password = nonEmpty(valueOf(values, kDevicePassword));
  if (!id || !username || !password) co_return std::nullopt;
  co_return DeviceSecret{*id, *username, *password};
}

QCoro::Task<QString> PlatformSecureSessionStore::readOrCreateDatabaseKey() {
  if (auto key = nonEmpty(co_await readValue(kDatabaseKey))) co_return *key;
  const Json values = co_await updateVault([](Json& current) {
    // Checked again inside the update because another caller may have created the key since the
    // first read. With two callers at once, the second finds the first one's key and returns it;
    // replacing it would leave a database opened with the first key unreadable.
    if (!nonEmpty(valueOf(current, kDatabaseKey)))
      current[fullKey(kDatabaseKey)] = newDatabaseKey();
  });
  co_return *valueOf(values, kDatabaseKey);
}

// One update sets all three values, so they reach the storage in a single write and cannot be
// saved in part.
QCoro::Task<> PlatformSecureSessionStore::writeSession(QString accessToken, QString accountName,
                                                       QString authHash) {
  // Named before the co_await: g++ 12 destroys a capturing lambda inside the operand twice.
  auto change = [accessToken, accountName, authHash](Json& values) {
    values[fullKey(kAccessToken)] = accessToken;
    values[fullKey(kAccountName)] = accountName;
    values[fullKey(kAuthHash)] = authHash;
  };
  co_await updateVault(std::move(change));
}

QCoro::Task<> PlatformSecureSessionStore::writeAccessToken(QString token) {
  auto change = [token](Json& values) { values[fullKey(kAccessToken)] = token; };
  co_await updateVault(std::move(change));
}

// The password comes before the username here, the reverse of DeviceSecret, and the compiler
// cannot notice a swap. The device also becomes the preferred one, an id that stays after
// clearSession().
QCoro::Task<> PlatformSecureSessionStore::writeDeviceSecret(QString deviceId, QString password,
                                                            QString username) {
  auto change = [deviceId, password, username](Json& values) {
    values[fullKey(kDeviceId)] = deviceId;
    values[fullKey(kPreferredDeviceId)] = deviceId;
    values[fullKey(kDeviceUsername)] = username;
    values[fullKey(kDevicePassword)] = password;
  };
  co_await updateVault(std::move(change));
}

QCoro::Task<> PlatformSecureSessionStore::clearSession() {
  // The vault is rewritten first and the legacy entries follow, so a failed write leaves both
  // untouched. This lambda captures nothing, so it can stand directly in the co_await operand.
  co_await updateVault([](Json& values) {
    for (const char* key : kSessionSecrets) values.erase(fullKey(key));
  });
  co_await eraseLegacySecrets();
}

}  // namespace quillmarsh
