#include "features/softphone/presentation/contact_matches_model.h"

#include <utility>

#include "features/softphone/presentation/conference_panel_rules.h"
#include "features/softphone/presentation/transfer_picker_rules.h"

namespace quillmarsh {

ContactMatchesModel::ContactMatchesModel(QObject* parent)
    : KeyedListModel({"id", "name", "extension", "initials", "isHidden"}, "id", parent) {}

void ContactMatchesModel::setContacts(const QVariantList& contacts) {
  if (contacts == contacts_) return;
  contacts_ = contacts;
  match();
  Q_EMIT contactsChanged();
}

void ContactMatchesModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  match();
  Q_EMIT queryChanged();
}

void ContactMatchesModel::setRule(Rule rule) {
  if (rule == rule_) return;
  rule_ = rule;
  match();
  Q_EMIT ruleChanged();
}

void ContactMatchesModel::match() {
  QList<QVariantMap> matches;
  for (const QVariant& entry : std::as_const(contacts_)) {
    const Contact contact = contactFromQml(entry);
    const bool matched = rule_ == Rule::Transfer ? transferContactMatches(contact, query_)
                                                 : conferenceContactMatches(contact, query_);
    if (matched) matches.append(contactForQml(contact));
  }
  replace(matches);
}

}  // namespace quillmarsh
