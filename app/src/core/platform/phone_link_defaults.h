#pragma once
// The settings screen's "Choose default" for phone links: asks the host program, on the channel
// "quillmarsh.desktop/phone_links", to make this application the handler of tel and callto links
// ("chooseDefault", no arguments), and turns its answer into the sentence the user sees.
//
//   PhoneLinkDefaults::install(&messenger);                  // once, beside DesktopPhoneLinks
//   QString text = co_await PhoneLinkDefaults::chooseDefault();
//
// Without an installed messenger, or when the host does not answer the method, the answer is
// "Phone-link setup is unavailable in this build."; failures other than the host's errors are
// raised.

#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class BinaryMessenger;

class PhoneLinkDefaults {
 public:
  static constexpr auto kChosenMessage = "Choose Quillmarsh for phone links.";
  static constexpr auto kNotRegisteredMessage =
      "Register this local build for phone links first. See the setup instructions.";
  static constexpr auto kFailedMessage = "Could not set up phone links. Try again.";
  static constexpr auto kUnavailableMessage = "Phone-link setup is unavailable in this build.";

  // The messenger the application talks to the host through (not owned); null removes it.
  static void install(BinaryMessenger* messenger);
  static BinaryMessenger* installed();

  static QCoro::Task<QString> chooseDefault(BinaryMessenger& messenger);
  // The same request over the installed messenger.
  static QCoro::Task<QString> chooseDefault();
};

}  // namespace quillmarsh
