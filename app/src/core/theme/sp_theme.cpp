/*
 * Keeps the theme switched to, the palette a transition started from and the palette shown now,
 * and moves the last from the second towards the first. A switch replaces the target, freezes the
 * shown colours as the new start and runs the animation, whose ticks recompute the shown palette
 * and announce it. Fonts and sizes come from the target at once; only colours travel gradually.
 */
#include "core/theme/sp_theme.h"

#include <QGuiApplication>
#include <QQmlEngine>

#include "core/theme/theme_fonts.h"

namespace quillmarsh {
namespace {

// An invalid, null or non-numeric value gives nullopt, which leaves the default to the style
// function.
std::optional<qreal> realOf(const QVariant& value) {
  bool ok = false;
  const qreal real = value.toReal(&ok);
  if (!value.isValid() || value.isNull() || !ok) return std::nullopt;
  return real;
}

}  // namespace

SpTheme::SpTheme(QObject* parent)
    : QObject(parent),
      target_(SoftphoneTheme::dark()),
      from_(SpColors::dark()),
      current_(SpColors::dark()) {
  transition_.setStartValue(0.0);
  transition_.setEndValue(1.0);
  transition_.setEasingCurve(QEasingCurve::OutCubic);
  transition_.setDuration(transitionDuration_);
  applyControlsPalette();
  connect(&transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    // The target is read afresh on each tick, while from_ stays fixed for the whole run, so easing
    // is not applied on top of already blended colours.
    const SpColors& to = spColors(&target_);
    current_ = from_.lerp(&to, value.toReal());
    Q_EMIT colorsChanged();
  });
}

SpTheme* SpTheme::of(QQmlEngine& engine) {
  // A negative id means the type is not registered, and the caller gets null.
  const int type = qmlTypeId("Quillmarsh.Theme", 1, 0, "SpTheme");
  return type < 0 ? nullptr : engine.singletonInstance<SpTheme*>(type);
}

void SpTheme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  target_ = dark ? SoftphoneTheme::dark() : SoftphoneTheme::light();
  transition_.stop();
  // Starting from the colours on screen keeps a switch made halfway through a transition from
  // jumping.
  from_ = current_;
  applyControlsPalette();
  Q_EMIT darkChanged();
  if (transitionDuration_ <= 0) {
    current_ = spColors(&target_);
    Q_EMIT colorsChanged();
    return;
  }
  // The duration is read here, so a change during a transition applies from the next switch.
  transition_.setDuration(transitionDuration_);
  transition_.start();
}

void SpTheme::setTransitionDuration(int milliseconds) {
  milliseconds = qMax(0, milliseconds);
  if (milliseconds == transitionDuration_) return;
  transitionDuration_ = milliseconds;
  Q_EMIT transitionDurationChanged();
}

void SpTheme::applyControlsPalette() {
  // The palette belongs to the GUI application; with no application object or a plain core one
  // this step is skipped.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    QGuiApplication::setPalette(controlsPalette());
}

QString SpTheme::monoFamily() const {
  return themeFontFamilies().mono;
}

QString SpTheme::interFamily() const {
  return themeFontFamilies().inter;
}

SpTextStyle SpTheme::monoStyle(const QVariant& color, const QVariant& size, const QVariant& weight,
                               const QVariant& letterSpacing) const {
  std::optional<QColor> chosen;
  if (color.isValid() && !color.isNull()) {
    const QColor value = color.value<QColor>();
    if (value.isValid()) chosen = value;
  }
  const auto weightValue = realOf(weight);
  // The namespace is spelled out because this method hides the free function of the same name.
  return quillmarsh::monoStyle(current_, chosen, realOf(size),
                               weightValue ? std::optional<int>(int(*weightValue)) : std::nullopt,
                               realOf(letterSpacing));
}

QFont SpTheme::font(qreal pixelSize, int weight, qreal letterSpacing) const {
  return themeFont(target_.fontFamily, pixelSize, weight, letterSpacing);
}

QFont SpTheme::interFont(qreal pixelSize, int weight, qreal letterSpacing) const {
  return themeFont(themeFontFamilies().inter, pixelSize, weight, letterSpacing);
}

}  // namespace quillmarsh
