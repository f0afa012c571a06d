#pragma once
// The application's glyphs, Lucide's drawings (lucide-static, embedded by the build) in one colour:
//
//   SpIcon { name: "phone"; size: 16; color: SpTheme.colors.accentStrong }
//
// Names: "search", "close", "star", "star-filled", "eye-off", "phone", "users", "clock",
// "voicemail", "more", "dial-pad", "person", "gear", "hash", "help", "open-in-new", "log-out",
// "arrow-left", "arrow-right", "arrow-up-right", "arrow-down-left", "sync", "error", and the
// caption glyphs "caption-minimize", "caption-maximize", "caption-restore", "caption-close";
// the sign-in screen's "check", "eye", "mail-check" and "user-search";
// for voicemail "play", "pause", "hourglass", "refresh", "trash", "restore", "mark-read",
// "mark-unread", and for the feature codes "headset", "call-forward", "desktop", "keyboard",
// "parking"; the transfer picker's "conversation", "chevron-right", "phone-in-talk",
// "call-end", "swap" (and "check"); the main window's menus' "chevron-up", "chevron-down";
// the phone-link banner's "phone-forwarded".
// An unknown name draws nothing; so does a known one whose file the build did not embed
// (scripts/setup could not fetch it), which is logged once.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QStringList>

#include <memory>

class QSvgRenderer;

namespace quillmarsh {

class SpIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)

 public:
  explicit SpIcon(QQuickItem* parent = nullptr);
  ~SpIcon() override;

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  qreal size() const { return size_; }
  void setSize(qreal size);

  void paint(QPainter* painter) override;

  // The SVG document of a glyph in a colour (empty for an unknown name or a missing file).
  static QByteArray svgOf(const QString& name, const QColor& color);
  static bool known(const QString& name);
  // Every name, in the order above.
  static QStringList names();
  // The embedded Lucide file a name draws (empty for an unknown name).
  static QString fileOf(const QString& name);

 Q_SIGNALS:
  void nameChanged();
  void colorChanged();
  void sizeChanged();

 private:
  void rebuild();

  QString name_;
  QColor color_ = Qt::black;
  qreal size_ = 16;
  std::unique_ptr<QSvgRenderer> renderer_;
};

}  // namespace quillmarsh
