#pragma once
// The soft shadow under a raised card or segment: the palette's shadow list drawn as blurred
// rounded boxes around a box of the given corner radius. The item is larger than the box by
// `padding` on every side, so that blur and offset have room:
//
//   SpBoxShadow {
//       anchors.fill: card
//       anchors.margins: -padding
//       radius: card.radius
//       shadows: SpTheme.softShadow
//   }

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QImage>
#include <QList>
#include <QQuickPaintedItem>

#include "core/theme/sp_colors.h"

namespace quillmarsh {

class SpBoxShadow : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(
      QList<quillmarsh::SpShadow> shadows READ shadows WRITE setShadows NOTIFY shadowsChanged)
  Q_PROPERTY(qreal padding READ padding NOTIFY shadowsChanged)

 public:
  explicit SpBoxShadow(QQuickItem* parent = nullptr);

  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  const QList<SpShadow>& shadows() const { return shadows_; }
  void setShadows(const QList<SpShadow>& shadows);
  // How far the shadows reach beyond the box: blur extent, offset and spread of the widest one.
  qreal padding() const;

  void paint(QPainter* painter) override;

  // The Gaussian deviation a blur radius stands for (the usual box-shadow convention).
  static qreal sigmaOf(qreal blurRadius);

 Q_SIGNALS:
  void radiusChanged();
  void shadowsChanged();

 private:
  QImage mask(QSize box, qreal radius, qreal sigma, int margin);

  qreal radius_ = 0;
  QList<SpShadow> shadows_;
  // Blurred masks by geometry; colours change without blurring again.
  QHash<QString, QImage> masks_;
};

}  // namespace quillmarsh
