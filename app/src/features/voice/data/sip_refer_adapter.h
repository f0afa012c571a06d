#pragma once
// Transfers one call by REFER and waits for how it went: the sipfrag NOTIFYs of the transfer
// target's progress, the REFER's own failure, or the call's end, for at most 25 seconds. Blind
// transfer, attended transfer (with the consult call's dialog for Replaces) and the conference
// bridge go through it.
//
//   const SipReferResult result =
//       co_await SipReferAdapter::send(primary, QStringLiteral("sip:204@pbx"), consult);
//   if (!result.success) showTransferError(result.message.value_or(QString()));
//
// Never throws: a failure is logged as a warning ("sip_refer_adapter.send") and becomes a result
// with its sentence.

#include <chrono>
#include <memory>
#include <optional>

#include <QString>

#include <QCoro/QCoroTask>

#include <corvane/facade/call.h>

#include "features/voice/application/three_way_transfer_result.h"

namespace quillmarsh {

// What SipReferAdapter::send answers; callers keep it as a ThreeWayTransferResult.
struct SipReferResult : ThreeWayTransferResult {};

// The dialog a transfer target is to replace (attended transfer), with its tags as the Replaces
// value names them: `from_tag` ours, `to_tag` the consulted party's. All three are non-empty.
struct SipReplacesDialog {
  QString call_id;
  QString from_tag;
  QString to_tag;

  friend bool operator==(const SipReplacesDialog&, const SipReplacesDialog&) = default;
};

class SipReferAdapter {
 public:
  // How long the transfer target's final status may take.
  static constexpr std::chrono::milliseconds kConfirmationTimeout{25000};

  // REFERs `call` to `target` (a SIP URI or a user part; the session checks it), with Replaces for
  // the dialog of `replaces` when one is given. The first outcome wins; later NOTIFYs, the call's
  // end and the time-out change nothing.
  static QCoro::Task<SipReferResult> send(std::shared_ptr<corvane::Call> call, QString target,
                                          std::shared_ptr<corvane::Call> replaces = nullptr);

  // Returns the dialog of an established call; none while its dialog is not fully known (no
  // Call-ID, or a tag still empty, as while it rings).
  static std::optional<SipReplacesDialog> replacementDialogFor(
      const std::shared_ptr<corvane::Call>& call);
};

}  // namespace quillmarsh
