// The persistence tests run inside an application object: results come back from the database
// worker as queued calls, which QCoro::waitFor and QTest::qWaitFor run while a test waits.
//
// Run with "--durability-writer FILE KEY", the program is instead the writer that the durability
// test kills (durability_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <QCoreApplication>

namespace quillmarsh::testing {
int runDurabilityWriter(int argc, char** argv);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--durability-writer") == 0) {
    QCoreApplication application(argc, argv);
    return quillmarsh::testing::runDurabilityWriter(argc, argv);
  }
  testing::InitGoogleMock(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
