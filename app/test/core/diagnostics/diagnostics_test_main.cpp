// The diagnostics tests run inside an application object: the log's file work comes back to the
// event loop, which QCoro::waitFor runs while a test waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
