/*
 * Checks the JSON text that carries a pressed call button, in both directions: a call action and a
 * call id become one compact string, and a notification response holding that string becomes the
 * action and id again. The round trip and most rejection cases build their response through one
 * helper, so they take the same way into the decoder. Decoding gives a complete action or nothing,
 * and one unusable member is enough for nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/voice/data/call_notification_wire_format.h"

namespace quillmarsh {
namespace {

using Type = CallNotificationActionType;

// The argument goes in as the action key, while the payload is a bare c1. A decoder that read the
// payload instead would find no JSON there and fail the round trip.
NotificationResponse pressed(const QString& argument) {
  return {.id = 1001,
          .kind = NotificationResponseKind::action,
          .actionKey = argument,
          .payload = QStringLiteral("c1")};
}

TEST(CallNotificationWireFormatTest, EncodesCompactJsonActionFirst) {
  EXPECT_EQ(CallNotificationWireFormat::encodeWindowsAction(Type::answer, QStringLiteral("c1")),
            QStringLiteral(R"({"action":"quillmarsh.incoming-call.answer","callId":"c1"})"));
  // The id is the three characters a"b. The expected text is a raw string, so its backslash is a
  // real character of the JSON escape.
  EXPECT_EQ(CallNotificationWireFormat::encodeWindowsAction(Type::decline, QStringLiteral("a\"b")),
            QStringLiteral(R"({"action":"quillmarsh.incoming-call.decline","callId":"a\"b"})"));
}

TEST(CallNotificationWireFormatTest, DecodesWhatItEncodes) {
  for (Type type : {Type::answer, Type::decline}) {
    const QString id = QStringLiteral("3c2a@10.0.0.1");
    EXPECT_EQ(CallNotificationWireFormat::decode(
                  pressed(CallNotificationWireFormat::encodeWindowsAction(type, id))),
              (CallNotificationAction{type, id}));
  }
}

TEST(CallNotificationWireFormatTest, DecodesOnlyAPressedButtonWithAValidArgument) {
  struct Case {
    const char* what;
    NotificationResponse response;
    std::optional<CallNotificationAction> expected;
  };
  // The last two rows are built by hand because the helper sets both the action kind and the key.
  const Case cases[] = {
      {"a trimmed id",
       pressed(R"({"action":"quillmarsh.incoming-call.answer","callId":"  c1 \t"})"),
       CallNotificationAction{Type::answer, "c1"}},
      {"members in another order",
       pressed(R"({"callId":"c1","action":"quillmarsh.incoming-call.decline"})"),
       CallNotificationAction{Type::decline, "c1"}},
      {"a blank id", pressed(R"({"action":"quillmarsh.incoming-call.answer","callId":"  "})"),
       std::nullopt},
      {"no id", pressed(R"({"action":"quillmarsh.incoming-call.answer"})"), std::nullopt},
      {"an id that is no text",
       pressed(R"({"action":"quillmarsh.incoming-call.answer","callId":7})"), std::nullopt},
      {"an action that is no text", pressed(R"({"action":1,"callId":"c1"})"), std::nullopt},
      {"another action", pressed(R"({"action":"quillmarsh.incoming-call.hold","callId":"c1"})"),
       std::nullopt},
      {"invalid JSON", pressed(R"({"action":"quillmarsh.incoming-call.answer",)"), std::nullopt},
      {"JSON that is no object", pressed(R"(["quillmarsh.incoming-call.answer","c1"])"),
       std::nullopt},
      {"a plain key", pressed("answer"), std::nullopt},
      {"a click on the toast",
       {.id = 1001, .kind = NotificationResponseKind::body, .payload = "c1"},
       std::nullopt},
      {"a button without argument",
       {.id = 1001, .kind = NotificationResponseKind::action, .payload = "c1"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallNotificationWireFormat::decode(c.response), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillmarsh
