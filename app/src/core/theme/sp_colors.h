#pragma once
// The named palette every screen takes its colours from: 24 roles and the soft shadow of raised
// cards, in a dark and a light variant. Screens pick a role (`surface`, `textMuted`, `accent`, ...)
// and never name a colour value of their own.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointF>

namespace quillmarsh {

// One box shadow: colour, offset, blur radius and spread (normal blur style).
struct SpShadow {
  Q_GADGET
  QML_VALUE_TYPE(spShadow)
  Q_PROPERTY(QColor color MEMBER color)
  Q_PROPERTY(QPointF offset MEMBER offset)
  Q_PROPERTY(qreal blurRadius MEMBER blurRadius)
  Q_PROPERTY(qreal spread MEMBER spread)

 public:
  QColor color;
  QPointF offset;
  qreal blurRadius = 0;
  qreal spread = 0;

  // Each value interpolated linearly at t (colour channel by channel).
  static SpShadow lerp(const SpShadow& a, const SpShadow& b, qreal t);
  // The shadow with its colour's alpha, offset, blur and spread multiplied by `factor`.
  SpShadow scaled(qreal factor) const;
  friend bool operator==(const SpShadow&, const SpShadow&) = default;
};

// Linear interpolation of two colours at t, each ARGB channel on its own, rounded to the nearest
// 8-bit value.
QColor lerpColor(const QColor& a, const QColor& b, qreal t);

// The palette. A value type: copies are cheap, a palette never changes once built.
class SpColors {
  Q_GADGET
  QML_VALUE_TYPE(spColors)
  Q_PROPERTY(QColor canvas MEMBER canvas)
  Q_PROPERTY(QColor backdrop MEMBER backdrop)
  Q_PROPERTY(QColor surface MEMBER surface)
  Q_PROPERTY(QColor surfaceAlt MEMBER surfaceAlt)
  Q_PROPERTY(QColor surfaceStrong MEMBER surfaceStrong)
  Q_PROPERTY(QColor textPrimary MEMBER textPrimary)
  Q_PROPERTY(QColor textSecondary MEMBER textSecondary)
  Q_PROPERTY(QColor textMuted MEMBER textMuted)
  Q_PROPERTY(QColor border MEMBER border)
  Q_PROPERTY(QColor borderStrong MEMBER borderStrong)
  Q_PROPERTY(QColor accent MEMBER accent)
  Q_PROPERTY(QColor accentStrong MEMBER accentStrong)
  Q_PROPERTY(QColor accentSoft MEMBER accentSoft)
  Q_PROPERTY(QColor onAccentSoft MEMBER onAccentSoft)
  Q_PROPERTY(QColor onAccent MEMBER onAccent)
  Q_PROPERTY(QColor danger MEMBER danger)
  Q_PROPERTY(QColor dangerSoft MEMBER dangerSoft)
  Q_PROPERTY(QColor onDangerSoft MEMBER onDangerSoft)
  Q_PROPERTY(QColor success MEMBER success)
  Q_PROPERTY(QColor successSoft MEMBER successSoft)
  Q_PROPERTY(QColor onSuccessSoft MEMBER onSuccessSoft)
  Q_PROPERTY(QColor warning MEMBER warning)
  Q_PROPERTY(QColor warningSoft MEMBER warningSoft)
  Q_PROPERTY(QColor onWarningSoft MEMBER onWarningSoft)
  Q_PROPERTY(QList<quillmarsh::SpShadow> softShadow MEMBER softShadow)

 public:
  // The dark palette.
  SpColors();

  static const SpColors& dark();
  static const SpColors& light();

  // This palette when `other` is null; otherwise every colour interpolated towards `other`'s at t
  // (0 gives this palette, 1 the other) and the shadows interpolated shadow by shadow.
  SpColors lerp(const SpColors* other, qreal t) const;

  // The 24 colour roles in table order, with their field names (tests, the gallery).
  static QList<const char*> roleNames();
  QList<QColor> roles() const;

  friend bool operator==(const SpColors&, const SpColors&) = default;

  QColor canvas;
  QColor backdrop;
  QColor surface;
  QColor surfaceAlt;
  QColor surfaceStrong;
  QColor textPrimary;
  QColor textSecondary;
  QColor textMuted;
  QColor border;
  QColor borderStrong;
  QColor accent;
  QColor accentStrong;
  QColor accentSoft;
  QColor onAccentSoft;
  QColor onAccent;
  QColor danger;
  QColor dangerSoft;
  QColor onDangerSoft;
  QColor success;
  QColor successSoft;
  QColor onSuccessSoft;
  QColor warning;
  QColor warningSoft;
  QColor onWarningSoft;
  QList<SpShadow> softShadow;

  // The constant table a variant is built from.
  struct Table;

 private:
  explicit SpColors(const Table& table);
};

// Shadows interpolated pairwise; a shadow present in one list only fades in or out.
QList<SpShadow> lerpShadows(const QList<SpShadow>& a, const QList<SpShadow>& b, qreal t);

}  // namespace quillmarsh
