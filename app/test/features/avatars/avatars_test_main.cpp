// The profile-photo tests run inside an application object: the HTTP exchanges, the local
// platform's server and the thumbnails' hand-back live on its event loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "features/avatars/application/avatar_image.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Listing the tests (CTest's discovery) runs without the tests' environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  quillmarsh::initializeAvatarImageDecoding();
  return RUN_ALL_TESTS();
}
