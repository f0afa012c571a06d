/*
 * Filters a list of contact maps by a query and a rule, and serves the matches as rows keyed by
 * contact id. A change to one of the three inputs stores it, reruns the whole filter in match()
 * and only then emits its signal, so a handler already finds the new rows. The predicates come
 * from the picker and panel rules, while the base model takes the finished list through replace().
 */
#include "features/softphone/presentation/contact_matches_model.h"

#include <utility>

#include "features/softphone/presentation/conference_panel_rules.h"
#include "features/softphone/presentation/transfer_picker_rules.h"

namespace quillmarsh {

namespace {

// The roles of a match, those of contactForQml.
QList<KeyedRowModel<Contact>::Role> contactMatchRoles() {
  return {{"id", [](const Contact& contact) { return QVariant(contact.id); }},
          {"name", [](const Contact& contact) { return QVariant(contact.name); }},
          {"extension", [](const Contact& contact) { return QVariant(contact.extension); }},
          {"initials", [](const Contact& contact) { return QVariant(contact.initials); }},
          {"isHidden", [](const Contact& contact) { return QVariant(contact.isHidden); }}};
}

}  // namespace

ContactMatchesModel::ContactMatchesModel(QObject* parent)
    : KeyedRowModel<Contact>(contactMatchRoles(), [](const Contact& contact) { return contact.id; },
                             parent) {}

void ContactMatchesModel::setContacts(const QVariantList& contacts) {
  // Lists compare by value, so a binding that assigns an equal list causes neither a new pass nor
  // a signal.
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
  QList<Contact> matches;
  // as_const keeps the range loop from detaching the implicitly shared list.
  for (const QVariant& entry : std::as_const(contacts_)) {
    const Contact contact = contactFromQml(entry);
    const bool matched = rule_ == Rule::Transfer ? transferContactMatches(contact, query_)
                                                 : conferenceContactMatches(contact, query_);
    if (matched) matches.append(contact);
  }
  replace(matches);
}

}  // namespace quillmarsh
