#pragma once
// The application's glyphs, drawn from small vector shapes of our own in one colour:
//
//   SpIcon { name: "phone"; size: 16; color: SpTheme.colors.accentStrong }
//
// Names: "search", "close", "star", "star-filled", "eye-off", "phone", "users", "clock",
// "voicemail", "more", and the caption glyphs "caption-minimize", "caption-maximize",
// "caption-restore", "caption-close". An unknown name draws nothing.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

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

  // The SVG document of a glyph in a colour (empty for an unknown name).
  static QByteArray svgOf(const QString& name, const QColor& color);
  static bool known(const QString& name);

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
