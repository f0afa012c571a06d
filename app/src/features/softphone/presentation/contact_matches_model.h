#pragma once
// The directory contacts a typed query matches, as rows for a QML list: the transfer picker's
// and the conference panel's recipient list. It follows its two inputs and tells the view only
// which rows went, came or changed, so typing one more letter never rebuilds the list.
//
//   ContactMatchesModel {
//       id: matches
//       contacts: picker.contacts          // maps as contactsForQml makes them
//       query: input.text
//       rule: ContactMatchesModel.Transfer
//   }
//   ListView { model: matches }             // model.id, model.name, model.extension, ...

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariant>

#include "core/models/keyed_row_model.h"
#include "features/softphone/domain/softphone_models.h"

namespace quillmarsh {

class ContactMatchesModel : public KeyedRowModel<Contact> {
  Q_OBJECT
  QML_ELEMENT
  // Maps with id, name, extension, initials and isHidden, in the order shown.
  Q_PROPERTY(QVariantList contacts READ contacts WRITE setContacts NOTIFY contactsChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(Rule rule READ rule WRITE setRule NOTIFY ruleChanged)

 public:
  // Whose matching: the transfer picker's (name, initials, extension or its digits) or the
  // conference panel's (name or extension).
  enum class Rule { Transfer, Conference };
  Q_ENUM(Rule)

  explicit ContactMatchesModel(QObject* parent = nullptr);

  const QVariantList& contacts() const { return contacts_; }
  void setContacts(const QVariantList& contacts);
  const QString& query() const { return query_; }
  void setQuery(const QString& query);
  Rule rule() const { return rule_; }
  void setRule(Rule rule);

 Q_SIGNALS:
  void contactsChanged();
  void queryChanged();
  void ruleChanged();

 private:
  void match();

  QVariantList contacts_;
  QString query_;
  Rule rule_ = Rule::Transfer;
};

}  // namespace quillmarsh
