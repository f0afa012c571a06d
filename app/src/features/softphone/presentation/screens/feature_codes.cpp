/*
 * Holds a fixed table of dial codes grouped into cards and turns it into nested lists and maps
 * that QML can read. featureCodeCards() owns the data and FeatureCodes::cards() converts it, so a
 * change to the table reaches both C++ and QML readers.
 */
#include "features/softphone/presentation/screens/feature_codes.h"

#include <QVariantMap>

namespace quillmarsh {

const QList<FeatureCodeCard>& featureCodeCards() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Order matters: leftColumnCards() is 3, which puts Call Center, Call-Forward and
  // Hot-Desking in the left column, and a card inserted among them would push one to the right.
  // Codes are text because "**" and "*0" are not numbers.
  static const QList<FeatureCodeCard> cards = {
      {QStringLiteral("Call Center"),
       QStringLiteral("headset"),
       {{QStringLiteral("Agent Login"), QStringLiteral("*20")},
        {QStringLiteral("Set Agent Ready"), QStringLiteral("*21")},
        {QStringLiteral("Set Agent Away"), QStringLiteral("*22")},
        {QStringLiteral("Agent Logout"), QStringLiteral("*23")}}},
      {QStringLiteral("Call-Forward"),
       QStringLiteral("call-forward"),
       {{QStringLiteral("Update Call-Forward"), QStringLiteral("*56")},
        {QStringLiteral("Enable Call-Forward"), QStringLiteral("*72")},
        {QStringLiteral("Disable Call-Forward"), QStringLiteral("*73")},
        {QStringLiteral("Toggle Call-Forward"), QStringLiteral("*74")}}},
      {QStringLiteral("Hot-Desking"),
       QStringLiteral("desktop"),
       {{QStringLiteral("Enable Hot Desking"), QStringLiteral("*11")},
        {QStringLiteral("Disable Hot Desking"), QStringLiteral("*12")},
        {QStringLiteral("Toggle Hot Desking"), QStringLiteral("*13")}}},
      {QStringLiteral("Miscellaneous"),
       QStringLiteral("keyboard"),
       {{QStringLiteral("Direct to Voicemail"), QStringLiteral("**")},
        {QStringLiteral("Intercom"), QStringLiteral("*0")},
        {QStringLiteral("Move"), QStringLiteral("6683")},
        {QStringLiteral("Privacy"), QStringLiteral("*67")},
        {QStringLiteral("Check Voicemail"), QStringLiteral("*97")},
        {QStringLiteral("Check Voicemail (auto login)"), QStringLiteral("*98")}}},
      {QStringLiteral("Parking"),
       QStringLiteral("parking"),
       {{QStringLiteral("Park and Retrieve"), QStringLiteral("*3")},
        {QStringLiteral("Valet"), QStringLiteral("*4")},
        {QStringLiteral("Retrieve"), QStringLiteral("*5")}}},
  };
  return cards;
}

// Builds a new list on each call; the property is constant, so QML is not told of later changes.
QVariantList FeatureCodes::cards() {
  QVariantList result;
  for (const FeatureCodeCard& card : featureCodeCards()) {
    QVariantList rows;
    for (const FeatureCodeRow& row : card.rows) {
      // The map keys here and below are the names QML looks up, so renaming one means changing the
      // screen too.
      rows.append(
          QVariantMap{{QStringLiteral("action"), row.action}, {QStringLiteral("code"), row.code}});
    }
    result.append(QVariantMap{{QStringLiteral("title"), card.title},
                              {QStringLiteral("icon"), card.icon},
                              {QStringLiteral("rows"), rows}});
  }
  return result;
}

}  // namespace quillmarsh
