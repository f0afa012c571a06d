#pragma once
// The log's scrubber. Every text that enters the diagnostic log passes through
// `LogRedactor::clean`, which removes registered secrets, credentials, addresses, identifiers,
// long numbers and SIP message bodies, and bounds the length. `correlation` turns a value into a
// short id that is stable within one run and cannot be turned back into the value.
//
// There is one redactor per run, owned by the log: reach it as `AppLog::instance().redactor()`.
//
// Registering secrets: every component that holds a credential, an account id or a user name
// registers it as soon as it has it, before anything could log it:
//
//   AppLog::instance().redactor().registerSecrets({userName, password, accountName});
//
// Values are trimmed and kept in NFC; empty values are ignored; at most 256 values are kept (the
// oldest go first). From then on no log text shows them, in any letter case, in NFC or NFD, with
// control characters or terminal escapes inside, JSON-escaped or percent-encoded: a value of four
// or more characters is masked wherever it occurs, a shorter one only where no ASCII letter or
// digit touches it.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QStringMatcher>

#include "core/diagnostics/sha256_state.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

// Any value a caller hands to the log as a message detail, an error, a stack trace or a
// correlation id. It holds text, or an exception whose text is taken when it is cleaned, or
// nothing ("not given").
class LogValue {
 public:
  LogValue() = default;
  LogValue(std::nullopt_t) {}
  LogValue(const QString& text) : value_(text) {}
  LogValue(QStringView text) : value_(text.toString()) {}
  LogValue(const char* text) {
    if (text) value_ = QString::fromUtf8(text);
  }
  LogValue(const std::string& text) : value_(QString::fromStdString(text)) {}
  LogValue(std::string_view text)
      : value_(QString::fromUtf8(text.data(), qsizetype(text.size()))) {}
  LogValue(const QByteArray& utf8) : value_(QString::fromUtf8(utf8)) {}
  LogValue(bool value) : value_(QString::fromLatin1(value ? "true" : "false")) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      LogValue(T value)
      : value_(QString::number(value)) {}
  LogValue(double value);
  LogValue(const Json& value);
  LogValue(std::exception_ptr error) {
    if (error) value_ = error;
  }
  // The exception's what() text, taken now.
  LogValue(const std::exception& error) : value_(QString::fromUtf8(error.what())) {}
  template <typename T>
  LogValue(const std::optional<T>& value) {
    if (value) *this = LogValue(*value);
  }

  bool isNone() const { return std::holds_alternative<std::monostate>(value_); }

  // The value's text form: empty for none, what() for a standard exception. Nothing when no text
  // can be made (an exception of a type that carries none).
  std::optional<QString> text() const;

 private:
  std::variant<std::monostate, QString, std::exception_ptr> value_;
};

class LogRedactor {
 public:
  static constexpr int kDefaultLimit = 4096;
  static constexpr int kMaxSecrets = 256;
  // Longer input is cut to this many UTF-16 code units before any pattern runs.
  static constexpr qsizetype kInputCap = 65536;

  // `sessionId` salts every correlation id of the run.
  explicit LogRedactor(QString sessionId);

  // Adds every non-empty value, in order; a value already present keeps its place. Past 256
  // values the oldest go. Never raises.
  void registerSecrets(const QStringList& values) noexcept;

  // The scrubbed text of `value`: at most `limit` characters, plus "…" when it was longer.
  // Never raises; a value without a text form gives "[unprintable error]".
  QString clean(const LogValue& value, int limit = kDefaultLimit) const noexcept;

  // "ref_" and 12 letters from "a" to "p": a digest of the session id and the value's text.
  QString correlation(const LogValue& value) const;

  // Where registered secrets occur in a text joined from cleaned parts with blanks or line
  // feeds, such as the fields of an entry's text line: the start and end of each place, in
  // order, overlapping places merged. Only the forms that hold a blank or a line feed are looked
  // for: any other lies within one part, where cleaning masked it.
  std::vector<std::pair<qsizetype, qsizetype>> findJoinedSecrets(QStringView text) const;
  // Whether any form holds a blank or a line feed.
  bool hasJoinableSecrets() const;

  const QString& sessionId() const { return sessionId_; }
  std::size_t secretCount() const { return secrets_.size(); }
  // Whether `value`, trimmed and in NFC, is registered.
  bool hasSecret(const QString& value) const;

 private:
  // One text under which a registered value may appear in a log text.
  struct SecretForm {
    SecretForm(const QString& text, bool shortValue);
    QString folded;                    // case-folded, as it is searched for in a folded text
    QStringMatcher matcher;            // of `folded`
    std::vector<std::uint16_t> slots;  // its pairs of characters in the search prefilter
    // Masked only where no ASCII letter or digit touches it (values of 1 to 3 characters).
    bool bounded;
    bool joinable;     // holds a blank or a line feed
    bool completable;  // a marker of a later step could make it whole
  };
  struct Secret {
    QString value;
    std::vector<SecretForm> forms;
  };
  struct FormOrder {
    std::vector<const SecretForm*> all, joinable, completable;
  };

  QString scrub(QString text, int limit) const;
  void maskEncodedSecrets(QString& text) const;
  // Whether a registered value of four or more characters is inside `decoded`.
  bool holdsEncodedSecret(std::string_view decoded) const;
  // Where to cut `text` at `cut` or before, so that no registered secret is split.
  qsizetype cutBeforeSecrets(QStringView text, qsizetype cut) const;
  // Masks every place of the given forms; returns whether anything was masked.
  bool maskSecrets(QString& text, const std::vector<const SecretForm*>& forms) const;
  // Every form, longest first, and those of them that are joinable or completable.
  const FormOrder& formsLongestFirst() const;

  QString sessionId_;
  std::vector<Secret> secrets_;  // oldest first
  QHash<QString, bool> index_;
  // The UTF-8 of every registered value of four or more characters, oldest first, as it is
  // looked for inside decoded base64 text.
  std::vector<QByteArray> encodedSecrets_;
  // Per byte: whether some value of `encodedSecrets_` starts with it.
  std::array<bool, 256> encodedStarts_{};
  // Keys the correlation ids of this run; never leaves memory. Kept as the SHA-256 states after
  // the HMAC key's inner and outer padded blocks.
  Sha256State correlationInner_;
  Sha256State correlationOuter_;
  mutable FormOrder byLength_;
  mutable bool byLengthStale_ = true;
};

}  // namespace quillmarsh
