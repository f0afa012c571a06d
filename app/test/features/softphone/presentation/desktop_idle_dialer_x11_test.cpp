// The two idle dialers and the dial pad on a real window under a real X server (Xvfb) with a real
// window manager (openbox), over the real call controller: the keyboard paths of both fields,
// the layout's measures, and screenshots of both dialers with matches, dialing, and in a call in
// a short and a tall window, in both themes (<build>/…/screenshots, or
// $QUILLMARSH_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "features/softphone/presentation/dialer_model.h"
#include "in_call_views_test_support.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::OpenboxSession;
using testing::QmlFixture;

// Eight colleagues whose names hold "desk", one without a number, and one more.
QList<Contact> deskDirectory() {
  auto make = [](QString id, QString name, QString extension) {
    Contact contact;
    contact.id = std::move(id);
    contact.name = std::move(name);
    contact.extension = std::move(extension);
    contact.initials = contactInitials(contact.name);
    return contact;
  };
  return {make("u-desk1", "Desk One", "201"),      make("u-desk2", "Desk Two", "202"),
          make("u-help", "Help Desk", ""),         make("u-front", "Front Desk", "100"),
          make("u-night", "Night Desk", "110"),    make("u-service", "Service Desk", "120"),
          make("u-desk3", "Desk Three", "203"),    make("u-lobby", "Lobby Desk", "130"),
          make("u-dana", "Dana Whitfield", "2201")};
}

class DesktopIdleDialerX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    SpTheme::of(qml.engine())->setDark(GetParam());
    qml.window()->resize(700, 900);
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    for (const char* name : {"headerDialer", "keypadDialer"}) {
      auto* model = qvariant_cast<DialerModel*>(item(name)->property("model"));
      ASSERT_NE(model, nullptr);
      model->setContacts(deskDirectory());
      model->setRecentCalls({recent()});
    }
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    settle();
  }
  static RecentCall recent() {
    RecentCall call;
    call.id = QStringLiteral("r1");
    call.name = QStringLiteral("Reception Desk");
    call.number = QStringLiteral("+15550100");
    call.initials = QStringLiteral("RD");
    call.context = QStringLiteral("Front office");
    call.time = QStringLiteral("9:05 AM");
    return call;
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  void typeText(const QString& text) {
    for (const QChar character : text) QTest::keyClick(qml.window(), character.toLatin1());
    settle();
  }
  void key(Qt::Key key) {
    QTest::keyClick(qml.window(), key);
    settle();
  }
  // Tab until the field has the keyboard: the walk is by keyboard only.
  void tabTo(const char* field) {
    ASSERT_TRUE(testing::tabUntil([&] { return item(field)->hasActiveFocus(); }, 40,
                                  [&] { key(Qt::Key_Tab); }))
        << field;
  }
  QRectF sceneRect(QQuickItem* at) { return testing::sceneRect(at); }
  QStringList placed() const {
    QStringList numbers;
    for (const auto& call : world.voice.invocations)
      if (call.operation == QLatin1String("makeCall")) numbers.append(call.arguments.front());
    return numbers;
  }
  // Saves the window's pixels over `area` (scene coordinates) as <name>-<theme>.png.
  void shoot(QRectF area, const QString& name) {
    settle();
    QTest::qWait(30);
    ASSERT_TRUE(testing::saveWindowArea(
        qml.window(), area,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_IN_CALL_SCREENSHOT_DIR)),
        name + (GetParam() ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
  }
  // No visible text under `root` is cut (measured with the product's font).
  void expectNothingCut(QQuickItem* root) { testing::expectNoTextCut(root); }
  QQuickItem* results(const char* prefix) {
    return qml.item(QString::fromLatin1(prefix) + QStringLiteral("-contact-results"));
  }
  bool resultsShown(const char* prefix) {
    QQuickItem* panel = results(prefix);
    return panel && panel->isVisible();
  }

  OpenboxSession openbox;
  InCallWorld world;
  QmlFixture qml{R"(
    id: root
    flags: Qt.Window | Qt.FramelessWindowHint
    color: SpTheme.colors.canvas
    property var calls: null
    DesktopIdleDialer {
      objectName: "headerDialer"
      x: 24
      y: 24
      width: 300
      presentation: DesktopDialerPresentation.Header
      controller: root.calls
      onCall: (name, number, initials) => root.calls.startOutbound(name, number, initials)
    }
    DesktopIdleDialer {
      objectName: "keypadDialer"
      x: 372
      y: 24
      width: 300
      presentation: DesktopDialerPresentation.Keypad
      controller: root.calls
      onCall: (name, number, initials) => root.calls.startOutbound(name, number, initials)
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_P(DesktopIdleDialerX11Test, TheHeaderFieldByKeyboardAndItsPanelsMeasures) {
  tabTo("header-dial-input");
  typeText("desk");
  QQuickItem* field = item("header-dial-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->height(), 38);
  QQuickItem* panel = results("header");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->isVisible());
  const QRectF fieldArea = sceneRect(field);
  const QRectF panelArea = sceneRect(panel);
  EXPECT_EQ(panelArea.width(), 300);
  EXPECT_EQ(panelArea.left(), fieldArea.left());
  EXPECT_EQ(panelArea.top() - fieldArea.bottom(), 8);
  QQuickItem* list = item("header-contact-result-list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->height(), 280) << "nine matches: the list stops at 280";
  QQuickItem* entry = item("header-contact-u-desk1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->height(), 56);
  EXPECT_EQ(qml.evaluate(item("header-contact-result-scrollbar"), "policy").toInt(), 2)
      << "the thumb is always shown from six matches";
  expectNothingCut(panel);
  shoot(fieldArea.united(panelArea), QStringLiteral("dialer-header-matches"));

  // Down, Down, Enter: the second callable match (names that start with "desk", in code order:
  // Desk One, Desk Three, Desk Two) is called.
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  EXPECT_EQ(placed(), QStringList({"203"}));
  EXPECT_EQ(world.calls->session()->name, QStringLiteral("Desk Three"));
  EXPECT_FALSE(resultsShown("header"));
}

// Every keystroke lays out and draws the field's whole text, so the text is bounded: a field
// that took 10,000 typed characters spent seconds per thousand on the last ones. The header field
// and the keypad's take 256 characters; what is typed past them changes nothing, and a paste is cut
// at the bound.
TEST_P(DesktopIdleDialerX11Test, EachFieldTakesAtMost256Characters) {
  for (const char* name : {"header-dial-input", "home-dial-input"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(tabTo(name));
    typeText(QString(300, u'5'));
    QQuickItem* field = item(name);
    EXPECT_EQ(field->property("text").toString(), QString(256, u'5'));
    field->setProperty("text", QString(10000, u'7'));
    settle();
    EXPECT_EQ(field->property("text").toString().size(), 256);
    field->setProperty("text", QString());
    settle();
  }
}

TEST_P(DesktopIdleDialerX11Test, EscapeInTheHeaderFieldClearsIt) {
  tabTo("header-dial-input");
  typeText("front");
  ASSERT_EQ(item("header-dial-input")->property("text").toString(), QStringLiteral("front"));
  ASSERT_TRUE(resultsShown("header"));
  key(Qt::Key_Escape);
  EXPECT_TRUE(item("header-dial-input")->property("text").toString().isEmpty());
  EXPECT_FALSE(resultsShown("header"));
}

TEST_P(DesktopIdleDialerX11Test, TheKeypadFieldByKeyboardAndThePadInEachPhase) {
  QQuickItem* slot = item("dial-pad-header-slot");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->height(), 66);
  QQuickItem* field = item("home-dial-field");
  // The field fills the 66-pixel slot (measured untransformed: the slot's content slides in).
  EXPECT_EQ(field->parentItem()->parentItem(), slot);
  EXPECT_EQ(field->height(), 66);
  EXPECT_EQ(field->width(), slot->width());
  QQuickItem* dialer = item("keypadDialer");
  shoot(sceneRect(dialer), QStringLiteral("dialer-keypad-idle"));

  tabTo("home-dial-input");
  typeText("desk");
  QQuickItem* panel = results("home");
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(sceneRect(panel).top() - sceneRect(dialer).top(), 78);
  EXPECT_EQ(sceneRect(panel).width(), sceneRect(dialer).width());
  expectNothingCut(panel);
  shoot(sceneRect(dialer), QStringLiteral("dialer-keypad-matches"));
  // Escape only closes the matches: the text and the keyboard stay.
  key(Qt::Key_Escape);
  EXPECT_FALSE(resultsShown("home"));
  EXPECT_EQ(item("home-dial-input")->property("text").toString(), QStringLiteral("desk"));
  EXPECT_TRUE(item("home-dial-input")->hasActiveFocus());

  // "201" and Enter dial it.
  for (int i = 0; i < 4; ++i) key(Qt::Key_Backspace);
  typeText("201");
  key(Qt::Key_Return);
  EXPECT_EQ(placed(), QStringList({"201"}));
  ASSERT_TRUE(item("dialing-header")->isVisible());
  expectNothingCut(dialer);
  shoot(sceneRect(dialer), QStringLiteral("dialer-keypad-dialing"));

  // In a call, in a tall window and a short one.
  world.activeCall();
  settle();
  QTest::qWait(450);
  ASSERT_TRUE(item("active-call-header")->isVisible());
  expectNothingCut(dialer);
  shoot(sceneRect(dialer), QStringLiteral("dial-pad-in-call-tall"));
  QQuickItem* end = item("call-action-end");
  QQuickItem* mute = item("call-action-mute");
  EXPECT_GT(sceneRect(end).top(), sceneRect(mute).bottom()) << "End sits below the row";

  qml.window()->resize(700, 760);
  settle();
  QTest::qWait(450);
  EXPECT_EQ(item("home-keypad-1")->width(), 56);
  EXPECT_NEAR(sceneRect(end).center().y(), sceneRect(mute).center().y(), 8)
      << "End sits to the right of the row in a short window";
  EXPECT_GT(sceneRect(end).left(), sceneRect(mute).right());
  EXPECT_LE(sceneRect(dialer).bottom(), 760);
  shoot(sceneRect(dialer), QStringLiteral("dial-pad-in-call-short"));
}

INSTANTIATE_TEST_SUITE_P(Themes, DesktopIdleDialerX11Test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace quillmarsh
