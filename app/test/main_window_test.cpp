#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>

#include "main.h"
#include "quillmarsh/engine/in_process_messenger.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

namespace quillmarsh {
namespace {

TEST(MainWindow, OpensFramelessAtItsSizeOnTheDarkPageColour) {
  int argc = 1;
  char name[] = "app_shell_test";
  char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  InProcessMessengerPair channels([](std::function<void()> task) { task(); });
  QQmlApplicationEngine engine;
  ASSERT_TRUE(runApplication(engine, channels.application()));

  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title(), QStringLiteral("Quillmarsh"));
  EXPECT_EQ(window->size(), QSize(1280, 910));
  EXPECT_TRUE(window->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(window->color(), QColor(0x0B, 0x14, 0x18));
  auto* placeholder = window->findChild<QQuickItem*>(QStringLiteral("placeholder"));
  ASSERT_NE(placeholder, nullptr);
  EXPECT_TRUE(placeholder->isVisible());
  auto* titleBar = window->findChild<QQuickItem*>(QStringLiteral("titleBar"));
  ASSERT_NE(titleBar, nullptr);
  EXPECT_EQ(titleBar->height(), 44);
  EXPECT_EQ(titleBar->width(), window->contentItem()->width());
}

}  // namespace
}  // namespace quillmarsh
