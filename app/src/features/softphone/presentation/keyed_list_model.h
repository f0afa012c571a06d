#pragma once
// A list of rows for a QML view, each row a map of named values with one key that names the row.
// The role names are the maps' names, so a delegate reads `model.name` for the row's "name".
// `replace` takes the whole new list and tells the view only what differs: the rows that went,
// the rows that came (neighbours together, as one run), and the rows whose values changed; a reset
// only when the rows that stay have changed their order.
//
//   KeyedListModel rows({"key", "name", "status"}, "key");
//   rows.replace({{{"key", "you"}, {"name", "You"}, {"status", "Connected"}}});

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

namespace quillmarsh {

class KeyedListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `roles`: the names every row carries (a missing one reads as an invalid value); `keyRole`
  // one of them, unique among the rows.
  KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent = nullptr);

  int count() const { return static_cast<int>(rows_.size()); }
  const QList<QVariantMap>& rows() const { return rows_; }
  // The row at `row` as a map, or an empty map outside the list (QML's `get`).
  Q_INVOKABLE QVariantMap get(int row) const;
  void replace(const QList<QVariantMap>& rows);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  QString keyOf(const QVariantMap& row) const;

  QList<QByteArray> roles_;
  QString keyRole_;
  QList<QVariantMap> rows_;
};

}  // namespace quillmarsh
