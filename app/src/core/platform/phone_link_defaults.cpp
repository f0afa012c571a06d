/*
 * Sends the host one method call and turns each handled way it can end into display text. The
 * installed messenger is held in a single process-wide pointer that the overload without arguments
 * reads, so install has to run before that overload can reach the host.
 */
#include "core/platform/phone_link_defaults.h"

#include "core/platform/desktop_phone_links.h"
#include "quillmarsh/engine/method_channel_async.h"

namespace quillmarsh {

namespace {

BinaryMessenger*& installedMessenger() {
  static BinaryMessenger* messenger = nullptr;
  return messenger;
}

}  // namespace

void PhoneLinkDefaults::install(BinaryMessenger* messenger) {
  installedMessenger() = messenger;
}

BinaryMessenger* PhoneLinkDefaults::installed() {
  return installedMessenger();
}

QCoro::Task<QString> PhoneLinkDefaults::chooseDefault(BinaryMessenger& messenger) {
  MethodChannel channel(messenger, DesktopPhoneLinks::kChannelName);
  try {
    const EncodableValue answer = co_await invokeMethodAsync(channel, "chooseDefault");
    if (const std::string* text = answer.asString()) co_return QString::fromStdString(*text);
    co_return QString::fromLatin1(kChosenMessage);
  } catch (const PlatformException& error) {
    // The code is tested before the host's own message, so any text sent along with
    // "not_registered" is not shown.
    if (error.code() == "not_registered") co_return QString::fromLatin1(kNotRegisteredMessage);
    if (error.message() && !error.message()->empty())
      co_return QString::fromStdString(*error.message());
    co_return QString::fromLatin1(kFailedMessage);
  } catch (const MissingPluginException&) {
    co_return QString::fromLatin1(kUnavailableMessage);
  }
}

QCoro::Task<QString> PhoneLinkDefaults::chooseDefault() {
  // The pointer is read once, so a later install does not redirect a request already under way.
  BinaryMessenger* messenger = installedMessenger();
  if (!messenger) co_return QString::fromLatin1(kUnavailableMessage);
  co_return co_await chooseDefault(*messenger);
}

}  // namespace quillmarsh
