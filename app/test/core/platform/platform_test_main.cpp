// The platform glue's tests run inside a GUI application object on the offscreen platform: the
// window lifecycle needs real windows, the rest needs the event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Listing the tests (CTest's discovery) runs without the tests' environment: default to the
  // offscreen platform so that it works without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
