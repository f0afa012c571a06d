#pragma once
// The theme as QML sees it: one singleton per engine, `SpTheme`. Screens read roles of the current
// palette (`SpTheme.colors.surface`), the soft shadow, the text styles, the fonts and the tooltip
// look. Switching `dark` moves every role from the old palette to the new one over
// `transitionDuration` milliseconds with an ease-out cubic curve (`SpColors::lerp`), so the whole
// window changes its appearance smoothly. The toolkit's own controls take the new theme's colours
// at once (`controlsPalette`, the application palette).
//
//   import Quillmarsh.Theme
//   Rectangle { color: SpTheme.colors.surface }
//   SpText { textStyle: SpTheme.titleMedium; text: contact.name }
//   SpText { textStyle: SpTheme.monoStyle(undefined, 13); text: contact.number }

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>
#include <QVariantAnimation>

#include "core/theme/softphone_theme.h"

class QQmlEngine;

namespace quillmarsh {

class SpTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  Q_PROPERTY(int transitionDuration READ transitionDuration WRITE setTransitionDuration NOTIFY
                 transitionDurationChanged)
  Q_PROPERTY(quillmarsh::SpColors colors READ colors NOTIFY colorsChanged)
  Q_PROPERTY(QList<quillmarsh::SpShadow> softShadow READ softShadow NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpColorScheme colorScheme READ colorScheme NOTIFY colorsChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
  Q_PROPERTY(QString interFamily READ interFamily CONSTANT)
  Q_PROPERTY(quillmarsh::SpTextStyle headlineMedium READ headlineMedium NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpTextStyle titleLarge READ titleLarge NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpTextStyle titleMedium READ titleMedium NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpTextStyle bodyMedium READ bodyMedium NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpTextStyle labelLarge READ labelLarge NOTIFY colorsChanged)
  Q_PROPERTY(quillmarsh::SpTextStyle tooltipText READ tooltipText NOTIFY colorsChanged)
  Q_PROPERTY(QColor tooltipBackground READ tooltipBackground NOTIFY colorsChanged)
  Q_PROPERTY(qreal tooltipRadius READ tooltipRadius CONSTANT)
  Q_PROPERTY(int tooltipDelay READ tooltipDelay CONSTANT)

 public:
  // Starts on the dark theme, the start-up look.
  explicit SpTheme(QObject* parent = nullptr);

  // The engine's singleton (created on first use).
  static SpTheme* of(QQmlEngine& engine);

  bool dark() const { return dark_; }
  void setDark(bool dark);
  // The controls' colours of the theme switched to.
  QPalette controlsPalette() const { return quillmarsh::controlsPalette(target_); }
  int transitionDuration() const { return transitionDuration_; }
  void setTransitionDuration(int milliseconds);

  // The theme switched to (its palette is where the colours are heading).
  const SoftphoneTheme& theme() const { return target_; }
  // The palette as it is drawn now: during a transition, between the old and the new one.
  const SpColors& colors() const { return current_; }
  QList<SpShadow> softShadow() const { return current_.softShadow; }
  SpColorScheme colorScheme() const { return SpColorScheme::fromPalette(current_); }
  QString fontFamily() const { return target_.fontFamily; }
  QString monoFamily() const;
  // The family of the screens that set their texts in "Inter" (sign-in, settings).
  QString interFamily() const;
  SpTextStyle headlineMedium() const {
    return withColor(target_.headlineMedium, current_.textPrimary);
  }
  SpTextStyle titleLarge() const { return withColor(target_.titleLarge, current_.textPrimary); }
  SpTextStyle titleMedium() const { return withColor(target_.titleMedium, current_.textPrimary); }
  SpTextStyle bodyMedium() const { return withColor(target_.bodyMedium, current_.textSecondary); }
  SpTextStyle labelLarge() const { return withColor(target_.labelLarge, current_.textPrimary); }
  SpTextStyle tooltipText() const { return withColor(target_.tooltipText, current_.textPrimary); }
  QColor tooltipBackground() const { return current_.surfaceStrong; }
  qreal tooltipRadius() const { return target_.tooltipRadius; }
  int tooltipDelay() const { return target_.tooltipDelayMs; }

  // The monospaced style; an undefined argument takes the default (textSecondary, 12, 400, the
  // font's own spacing).
  Q_INVOKABLE quillmarsh::SpTextStyle monoStyle(const QVariant& color = {},
                                                const QVariant& size = {},
                                                const QVariant& weight = {},
                                                const QVariant& letterSpacing = {}) const;
  // The theme's sans font at a size in logical pixels, a weight and a letter spacing: the shared
  // components use it for the sizes they are drawn with.
  Q_INVOKABLE QFont font(qreal pixelSize, int weight = 400, qreal letterSpacing = 0) const;
  // The same in the "Inter" family (or its fallback), for the screens whose texts use it.
  Q_INVOKABLE QFont interFont(qreal pixelSize, int weight = 400, qreal letterSpacing = 0) const;

  // The running colour transition (tests step it by hand).
  QVariantAnimation& transition() { return transition_; }

 Q_SIGNALS:
  void darkChanged();
  void transitionDurationChanged();
  void colorsChanged();

 private:
  void applyControlsPalette();
  static SpTextStyle withColor(SpTextStyle style, const QColor& color) {
    style.color = color;
    return style;
  }

  bool dark_ = true;
  int transitionDuration_ = 220;
  SoftphoneTheme target_;
  SpColors from_;
  SpColors current_;
  QVariantAnimation transition_;
};

}  // namespace quillmarsh
