#pragma once
// The application's theme: the palette (`SpColors`) attached to one theme record with the colour
// scheme of the controls, the page colour, the text styles and the tooltip look.
// `SoftphoneTheme::dark()` and `light()` are the two themes; `spColors` reads the palette of a
// theme (the dark palette when the theme carries none); `monoStyle` is the fixed-width style of
// phone numbers and extensions.

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include "core/theme/sp_colors.h"

namespace quillmarsh {

enum class ThemeBrightness { dark, light };

// A text style: colour, font and line height (a multiple of the font size; 0 keeps the font's own).
struct SpTextStyle {
  Q_GADGET
  QML_VALUE_TYPE(spTextStyle)
  Q_PROPERTY(QColor color MEMBER color)
  Q_PROPERTY(QFont font MEMBER font)
  Q_PROPERTY(qreal lineHeight MEMBER lineHeight)

 public:
  QColor color;
  QFont font;
  qreal lineHeight = 0;
  friend bool operator==(const SpTextStyle&, const SpTextStyle&) = default;
};

// The colour roles of the controls. The palette fixes primary, on-primary, surface, on-surface,
// error and on-error; every other role is derived from `accent` by one rule (see
// `SpColorScheme::fromPalette`).
struct SpColorScheme {
  Q_GADGET
  QML_VALUE_TYPE(spColorScheme)
  Q_PROPERTY(QColor primary MEMBER primary)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
  Q_PROPERTY(QColor secondary MEMBER secondary)
  Q_PROPERTY(QColor onSecondary MEMBER onSecondary)
  Q_PROPERTY(QColor surface MEMBER surface)
  Q_PROPERTY(QColor onSurface MEMBER onSurface)
  Q_PROPERTY(QColor surfaceVariant MEMBER surfaceVariant)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant)
  Q_PROPERTY(QColor outline MEMBER outline)
  Q_PROPERTY(QColor error MEMBER error)
  Q_PROPERTY(QColor onError MEMBER onError)

 public:
  // The rule for the roles the palette does not fix: each is the accent laid over one palette
  // colour at one opacity (`overlay`):
  //   primaryContainer    accent over surface        24 %
  //   onPrimaryContainer  accent over textPrimary    30 %
  //   secondary           accent over textSecondary  50 %   (onSecondary: onAccent)
  //   surfaceVariant      accent over surface         8 %
  //   onSurfaceVariant    accent over textSecondary  12 %
  //   outline             accent over border         20 %
  static SpColorScheme fromPalette(const SpColors& colors);

  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor secondary;
  QColor onSecondary;
  QColor surface;
  QColor onSurface;
  QColor surfaceVariant;
  QColor onSurfaceVariant;
  QColor outline;
  QColor error;
  QColor onError;
  friend bool operator==(const SpColorScheme&, const SpColorScheme&) = default;
};

// A colour laid over another at `opacity` (0 gives `under`, 1 gives `over`), fully opaque when
// `under` is.
QColor overlay(const QColor& under, const QColor& over, qreal opacity);

// A font of the family at a size in logical pixels (fractional sizes kept), weight (100 to 900)
// and letter spacing in logical pixels.
QFont themeFont(const QString& family, qreal pixelSize, int weight, qreal letterSpacing = 0);

struct SoftphoneTheme {
  ThemeBrightness brightness = ThemeBrightness::dark;
  SpColorScheme colorScheme;
  QColor pageBackground;
  QString fontFamily;
  SpTextStyle headlineMedium;
  SpTextStyle titleLarge;
  SpTextStyle titleMedium;
  SpTextStyle bodyMedium;
  SpTextStyle labelLarge;
  // Tooltips: background, corner radius, text, and how long the pointer rests before one shows.
  QColor tooltipBackground;
  qreal tooltipRadius = 8;
  SpTextStyle tooltipText;
  int tooltipDelayMs = 500;
  // Presses draw no ink; hover and focus highlights are transparent.
  QColor hoverHighlight = Qt::transparent;
  QColor focusHighlight = Qt::transparent;
  // The theme's one extension: the palette (none for a theme built elsewhere).
  std::optional<SpColors> extension;

  static SoftphoneTheme dark();
  static SoftphoneTheme light();
  // The theme around `colors` with the given brightness.
  static SoftphoneTheme build(const SpColors& colors, ThemeBrightness brightness);
};

// The colours of the toolkit's own controls (text fields, menus, scroll bars) in `theme`: page
// and text from the palette, fields and buttons on surfaceAlt, selection in the accent, tooltips
// as the theme's.
QPalette controlsPalette(const SoftphoneTheme& theme);

// The palette of `theme`, or the dark palette when there is no theme or it carries no palette.
const SpColors& spColors(const SoftphoneTheme* theme);
// The soft shadow of that palette.
const QList<SpShadow>& spSoftShadow(const SoftphoneTheme* theme);

// The monospaced style: "JetBrains Mono" in `color` (else the palette's textSecondary), at
// `size` (else 12), `weight` (else 400) and `letterSpacing` (else the font's own).
SpTextStyle monoStyle(const SpColors& colors, std::optional<QColor> color = {},
                      std::optional<qreal> size = {}, std::optional<int> weight = {},
                      std::optional<qreal> letterSpacing = {});

}  // namespace quillmarsh
