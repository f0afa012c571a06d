#pragma once
// What the call views need of caller identity: a lookup that may go to the cloud directory
// (`resolve`), the name to show for a number without any request (`display`), and a notification
// whenever something new was learnt (`changed`, from CallerIdentityMatcher). The caller identity
// resolver is the one real implementation; the call controller is written over this.

#include <QString>

#include <QCoro/QCoroTask>

#include "features/avatars/avatar_scope.h"
#include "features/contacts/caller_identity.h"

namespace quillmarsh {

class CallerIdentityLookup : public CallerIdentityMatcher {
  Q_OBJECT

 public:
  using CallerIdentityMatcher::CallerIdentityMatcher;

  // Completes when the number's identity is known (or at once); never fails.
  virtual QCoro::Task<> resolve(QString number) = 0;
  // The known identity, else the fallback name, else the number, else "Unknown".
  virtual CallerIdentity display(const QString& number, const QString& fallbackName) const = 0;
};

}  // namespace quillmarsh
