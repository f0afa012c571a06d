// The audio file tests run inside an application object. Started with "--hold-lease PATH", the
// executable is instead the other instance of the program: it takes the lease at PATH, says
// "locked" on its standard output and holds the lease until its standard input closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include <QCoreApplication>

#include "core/audio/audio_file_system.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hold-lease") == 0) {
    try {
      quillmarsh::FileLease lease = quillmarsh::FileLease::acquire(QString::fromLocal8Bit(argv[2]));
      std::cout << "locked" << std::endl;
      while (std::getchar() != EOF) {
      }
      return 0;
    } catch (const std::exception& error) {
      std::cout << "failed: " << error.what() << std::endl;
      return 1;
    }
  }
  testing::InitGoogleMock(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
