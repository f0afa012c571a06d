#pragma once
// The global error hooks: errors that the UI toolkit or the event loop failed to hand to any
// caller reach the journal and the log, and then go on as before.
//
//   installDiagnosticErrorHandlers(AppDiagnostics::instance());  // once, by the entry routine
//
// - Framework errors: Qt's message handler is chained. A critical or fatal message, and a warning
//   of the QML engine (an error in a QML document or its script: its context names the document),
//   is recorded as frameworkError / failed, written as an error entry (source app, operation
//   "ui.framework", with the document and line as its stack), both flushes start, and the message
//   then goes to the previous handler (the console by default). Other messages only go on.
// - Unhandled errors: the handler for failures of detached work (platform/core's detach) is
//   chained. Each one is recorded as platformError / failed, written as an error entry (operation
//   "runtime.unhandled"), both flushes start, and the previous handler is called; without one the
//   error is reported the default way (standard error). No error counts as handled by the hooks.
//
// Messages from other threads are recorded on the journal's thread, by the event loop; the
// previous handler still sees them at once, on their own thread.

#include "core/diagnostics/app_diagnostics.h"

namespace quillmarsh {

// Installs the hooks once per run; later calls do nothing.
void installDiagnosticErrorHandlers(AppDiagnostics& journal = AppDiagnostics::instance());

}  // namespace quillmarsh
