#pragma once
// A vector picture of the application's resources drawn in one colour, contained (its aspect
// kept) and centred in the item. The picture draws in `currentColor`; QtSvg does not take that
// from anywhere, so the colour is written into the SVG text before it is parsed, as SpIcon does.
//
//   TintedSvg { source: ":/qt/qml/Quillmarsh/LoginDesktop/assets/images/quillmarsh.svg"
//               color: SpTheme.colors.textPrimary; width: 228; height: 40 }

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>

class QSvgRenderer;

namespace quillmarsh {

class TintedSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  // False for a missing or malformed file (nothing is drawn then).
  Q_PROPERTY(bool valid READ valid NOTIFY sourceChanged)
  // The picture's own size (its view box), for tests and layout.
  Q_PROPERTY(QSizeF pictureSize READ pictureSize NOTIFY sourceChanged)
  // Where the picture is drawn inside the item.
  Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged)

 public:
  explicit TintedSvg(QQuickItem* parent = nullptr);
  ~TintedSvg() override;

  QString source() const { return source_; }
  void setSource(const QString& source);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  bool valid() const;
  QSizeF pictureSize() const;
  QRectF paintedRect() const;

  void paint(QPainter* painter) override;

  // The document with every `currentColor` replaced by the colour (as #rrggbb; the alpha is
  // applied when painting). Empty when the file cannot be read.
  static QByteArray tinted(const QString& source, const QColor& color);

 Q_SIGNALS:
  void sourceChanged();
  void colorChanged();
  void paintedRectChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void rebuild();

  QString source_;
  QColor color_ = Qt::black;
  std::unique_ptr<QSvgRenderer> renderer_;
};

}  // namespace quillmarsh
