/*
 * Checks how JSON objects become the three-way value types: operations with their participants,
 * capabilities and provisioning. The operation tests take one minimal valid object, change or
 * remove single keys and parse the result. Operations are strict: a required key that is missing
 * or of the wrong type raises ThreeWayFormatError. Capabilities and provisioning are lenient for
 * the inputs tried here, where an absent or mistyped value reads as false or as a default.
 */
#include <gtest/gtest.h>

#include "features/three_way/domain/three_way_models.h"

namespace quillmarsh {
namespace {

// Holds just the five required keys, so optional ones show their defaults. It is built anew on
// each call, so a test's edits cannot reach another test.
Json operationJson() {
  return {{"operationId", "op-1"},
          {"deviceId", "dev-1"},
          {"bridgeUri", "sip:conf-1@example.test"},
          {"state", "armed"},
          {"version", 3}};
}

TEST(ThreeWayModelsTest, AnOperationTakesItsDefaults) {
  const ThreeWayOperation operation = ThreeWayOperation::fromJson(operationJson());
  EXPECT_EQ(operation.operationId, "op-1");
  EXPECT_EQ(operation.deviceId, "dev-1");
  EXPECT_EQ(operation.bridgeUri, "sip:conf-1@example.test");
  EXPECT_EQ(operation.operationMode, "conference_consult_v1");
  EXPECT_EQ(operation.version, 3);
  EXPECT_TRUE(operation.participants.isEmpty());
  EXPECT_FALSE(operation.closed());
}

TEST(ThreeWayModelsTest, ParticipantsKeepAnyIdAsText) {
  Json json = operationJson();
  json["operationMode"] = "direct_consult_v2";
  json["error"] = "ignored";
  // A fractional version is cut toward zero, so 7.9 gives 7 and not 8.
  json["version"] = 7.9;
  // The three entries cover a full participant with a numeric id, one whose id is an object, and
  // an empty one. The last is spelled Json::object() because empty braces would make a null.
  json["participants"] = {{{"role", "invited"},
                           {"participantId", 17},
                           {"callerIdName", "Grace"},
                           {"callerIdNumber", "1002"},
                           {"callId", "c-1"}},
                          {{"participantId", {{"leg", 2}}}},
                          Json::object()};
  const ThreeWayOperation operation = ThreeWayOperation::fromJson(json);
  EXPECT_EQ(operation.operationMode, "direct_consult_v2");
  EXPECT_EQ(operation.version, 7);
  ASSERT_EQ(operation.participants.size(), 3);
  EXPECT_EQ(operation.participants[0],
            (ThreeWayParticipant{"invited", QStringLiteral("17"), QStringLiteral("Grace"),
                                 QStringLiteral("1002")}));
  EXPECT_EQ(operation.participants[1].role, "");
  // An id that is neither text nor absent is kept as its compact JSON, so {"leg": 2} becomes
  // {"leg":2} without the space.
  EXPECT_EQ(operation.participants[1].participantId, QStringLiteral("{\"leg\":2}"));
  EXPECT_EQ(operation.participants[2].participantId, std::nullopt);
}

TEST(ThreeWayModelsTest, ClosedStates) {
  // Three states close an operation. An unknown state such as something_new parses without error
  // and counts as open.
  for (const auto& [state, closed] :
       std::vector<std::pair<const char*, bool>>{{"complete", true},
                                                 {"failed", true},
                                                 {"expired", true},
                                                 {"armed", false},
                                                 {"host_present", false},
                                                 {"consulting", false},
                                                 {"merged", false},
                                                 {"something_new", false}}) {
    Json json = operationJson();
    json["state"] = state;
    EXPECT_EQ(ThreeWayOperation::fromJson(json).closed(), closed) << state;
  }
}

TEST(ThreeWayModelsTest, AMissingOrMistypedRequiredKeyIsAFormatError) {
  // A null here means the key is removed, not set to null. The other values have the wrong type or
  // range: 18446744073709551615 is 2^64 - 1, which a signed 64-bit integer cannot hold. An
  // optional key such as operationMode may be absent but not mistyped.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"operationId", nullptr},
      {"operationId", 12},
      {"deviceId", nullptr},
      {"bridgeUri", false},
      {"state", nullptr},
      {"version", nullptr},
      {"version", "3"},
      // Beyond the 64-bit range: truncating it would be undefined.
      {"version", 1e300},
      {"version", 18446744073709551615u},
      {"operationMode", 2},
      {"participants", "none"},
      {"participants", Json::array({"host"})},
  };
  for (const auto& [key, value] : cases) {
    Json json = operationJson();
    if (value.is_null()) {
      json.erase(key);
    } else {
      json[key] = value;
    }
    EXPECT_THROW(ThreeWayOperation::fromJson(json), ThreeWayFormatError) << key << " " << value;
  }
  EXPECT_THROW(ThreeWayOperation::fromJson(Json::array()), ThreeWayFormatError);
}

TEST(ThreeWayModelsTest, CapabilitiesAndProvisioning) {
  // Without supportedModes the direct mode does not count as supported, even when it is the
  // default.
  EXPECT_FALSE(
      ThreeWayCapabilities::fromJson({{"enabled", true}, {"defaultMode", "direct_consult_v2"}})
          .directConsultSupported);
  const auto direct = ThreeWayCapabilities::fromJson(
      {{"enabled", true},
       {"defaultMode", "direct_consult_v2"},
       {"supportedModes", {"conference_consult_v1", "direct_consult_v2"}}});
  EXPECT_TRUE(direct.enabled);
  EXPECT_TRUE(direct.directConsultSupported);
  // Listing the direct mode is not enough here: enabled is the text "true", not a boolean, and the
  // default is the other mode.
  const auto consult = ThreeWayCapabilities::fromJson({{"enabled", "true"},
                                                       {"defaultMode", "conference_consult_v1"},
                                                       {"supportedModes", {"direct_consult_v2"}}});
  EXPECT_FALSE(consult.enabled);
  EXPECT_FALSE(consult.directConsultSupported);

  EXPECT_EQ(ThreeWayProvisioning::fromJson(Json::object()),
            (ThreeWayProvisioning{false, QStringLiteral("unprovisioned")}));
  // The number 1 does not pass for true, while the state beside it is still taken over.
  EXPECT_EQ(ThreeWayProvisioning::fromJson({{"ready", 1}, {"state", "conflict"}, {"error", "x"}}),
            (ThreeWayProvisioning{false, QStringLiteral("conflict")}));
  EXPECT_TRUE(ThreeWayProvisioning::fromJson({{"ready", true}}).ready);
}

}  // namespace
}  // namespace quillmarsh
