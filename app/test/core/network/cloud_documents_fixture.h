#pragma once
// What the tests of the clients over the cloud document database share: the local platform with
// the demo company's directory, ada signed in to the cloud through the telephony double, the
// database's documents path and the documents as the double keeps them.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include "network_test_support.h"

namespace quillmarsh::testing {

class CloudDocumentsFixture : public ::testing::Test {
 protected:
  CloudDocumentsFixture() : env(LocalPlatformOptions{.seedDirectory = true}) {}

  void SetUp() override {
    ASSERT_TRUE(env.platform.isReady());
    signedIn = signInToCloud(env);
    root = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
           "/databases/(default)/documents";
  }

  // A document field that holds a string.
  static Json text(const QString& value) { return {{"stringValue", value}}; }

  // The documents by path.
  Json& store() { return env.platform.account()["documents"]; }

  NetworkFixture env;
  CloudSignIn signedIn;
  QByteArray root;
};

}  // namespace quillmarsh::testing
