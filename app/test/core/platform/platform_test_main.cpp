// The platform glue's tests run inside a GUI application object on the offscreen platform: the
// window lifecycle needs real windows, the rest needs the event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
