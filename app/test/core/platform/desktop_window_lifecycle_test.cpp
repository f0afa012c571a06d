#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>

#include "core/platform/desktop_window_lifecycle.h"

namespace quillmarsh {
namespace {

class WindowLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, &context, [this]() { ++lastWindowClosed; });
    window.resize(320, 200);
    window.show();
    ASSERT_TRUE(window.isVisible());
  }

  QObject context;
  QQuickWindow window;
  int lastWindowClosed = 0;
};

TEST_F(WindowLifecycleTest, ClosingTheWindowOnlyHidesIt) {
  DesktopWindowLifecycle lifecycle(window);
  QCoro::waitFor(lifecycle.initialize());

  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_NE(window.handle(), nullptr);  // the native window still exists
  EXPECT_EQ(lastWindowClosed, 0);

  // Shown again, it hides again on every close.
  window.show();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(lastWindowClosed, 0);
}

TEST_F(WindowLifecycleTest, WithoutTheLifecycleTheWindowCloses) {
  // The control: the offscreen platform really closes a window that does not refuse.
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.handle(), nullptr);
}

TEST_F(WindowLifecycleTest, TheWindowClosesAgainOnceTheLifecycleIsGone) {
  {
    DesktopWindowLifecycle lifecycle(window);
    QCoro::waitFor(lifecycle.initialize());
  }
  EXPECT_TRUE(window.close());
}

}  // namespace
}  // namespace quillmarsh
