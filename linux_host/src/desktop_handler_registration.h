#pragma once
// "Choose default" for phone links on Linux: the desktop chooses a link's handler by desktop
// entry, so this writes our entry for the user (under $XDG_DATA_HOME/applications) and asks
// xdg-mime to make it the default of x-scheme-handler/tel and x-scheme-handler/callto, then reads
// both defaults back; only when both name our entry does it count as done. The tools run as
// programs with argument lists, never through a shell, each stopped after a time-out.
//
//   DesktopHandlerRegistration::Options options;
//   options.programPath = QCoreApplication::applicationFilePath();
//   HandlePhoneLinkCall(call, std::move(result), queue, DesktopHandlerRegistration::handler(options));

#include <functional>
#include <optional>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "quillmarsh/phone_links/phone_link_calls.h"

namespace quillmarsh::host {

class DesktopHandlerRegistration {
 public:
  static constexpr char kEntryName[] = "quillmarsh.desktop";
  static constexpr char kFailedCode[] = "phone_link_registration_failed";
  static constexpr char kFailedMessage[] =
      "Could not set up phone links. Try again or contact support.";

  struct Options {
    // The absolute path of the program the entry starts.
    QString programPath;
    // The tools' environment; the process's own when empty. Its XDG_DATA_HOME (else
    // $HOME/.local/share) holds the entry.
    QProcessEnvironment environment;
    QString xdgMime = QStringLiteral("xdg-mime");
    int timeoutMs = 15000;
  };

  struct Result {
    bool registered = false;
    // Why the entry was not registered, for the host's log.
    QString reason;
  };

  // The entry's text for the program; none for a path it cannot carry (relative, or holding a
  // line break or a NUL).
  static std::optional<QString> desktopEntry(const QString& programPath);
  // The folder that receives the entry.
  static QString applicationsFolder(const QProcessEnvironment& environment);

  // Runs the registration on the event loop and calls `done` once.
  static void run(const Options& options, std::function<void(Result)> done);

  // The phone-links channel's "chooseDefault": success without a value, or the error
  // "phone_link_registration_failed" with its sentence.
  static ChooseDefaultHandler handler(Options options);
};

}  // namespace quillmarsh::host
