// The contacts tests run inside an application object: the HTTP exchanges and the local
// platform's server live on its event loop, which the tests turn while they wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
