// Tests of the theme, the components and the screens run inside a GUI application object (on the
// offscreen platform unless the test's launcher chose another), with the Basic controls style the
// application uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickStyle>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Listing the tests (CTest's discovery) runs without the tests' environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  return RUN_ALL_TESTS();
}
