#pragma once
// The presence of watched extensions, read from the dialog-info documents (RFC 4235) that the
// platform sends in "dialog" NOTIFYs: busy while an extension has a dialog being set up or in
// progress, available otherwise. Per extension it keeps the dialogs it has learnt, the version of
// the last accepted document and when the information runs out. It has no timers: its owner
// sweeps it with `expire`.
//
// A NOTIFY's body comes from the server, so everything kept is bounded whatever it sends: the
// body parsed, the extensions (only watched ones, and at most kMaxExtensions), the dialogs per
// extension and the length of each dialog's id and state. A document that would go past a bound
// is not believed: the extension is forgotten, as for a document out of sequence, and has no
// presence until a full document within the bounds arrives.

#include <chrono>

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class SipPresenceTracker {
 public:
  // Longer bodies are not parsed.
  static constexpr qsizetype kMaxBodyLength = 262144;
  static constexpr qsizetype kMaxExtensions = 1024;
  static constexpr qsizetype kMaxDialogsPerExtension = 64;
  // The longest dialog id and dialog state text that are kept.
  static constexpr qsizetype kMaxDialogFieldLength = 256;
  // How long a document holds when the subscription state names no expiry, and at most.
  static constexpr std::chrono::seconds kDefaultExpiry{900};
  static constexpr std::chrono::seconds kMaxExpiry{3600};

  // Reads one NOTIFY's dialog-info body for an extension of `watched` at `realm`.
  // `subscriptionState` is the NOTIFY's Subscription-State value (empty when absent). Answers
  // whether any presence information changed; bad input is dropped silently (false).
  bool accept(const QString& body, WallTime now, const QString& realm,
              const QString& subscriptionState, const QSet<QString>& watched);
  // Drops every extension whose information has run out by `now`; answers whether any was
  // dropped.
  bool expire(WallTime now);
  void clear();
  // Returns a copy of the presence (available or busy) of each extension that has information.
  QMap<QString, Presence> states() const;

 private:
  struct Entry {
    // Each dialog's state text, by the dialog's id.
    QHash<QString, QString> dialogs;
    qint64 version = 0;
    WallTime expiry{};
    Presence presence = Presence::available;
  };

  // Forgets the extension; answers whether it had an entry.
  bool forget(const QString& extension);

  QHash<QString, Entry> entries_;
};

}  // namespace quillmarsh
