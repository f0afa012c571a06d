/*
 * Turns a colour palette into a complete theme and, from that, into the palette of the toolkit's
 * own controls. `build` joins the colour roles from `fromPalette` with text styles made by
 * `themeFont`, and stores the source palette in `extension`. `controlsPalette` and `spSoftShadow`
 * get their colours back through `spColors`, which falls back to the dark palette when a theme
 * carries none.
 */
#include "core/theme/softphone_theme.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "core/theme/theme_fonts.h"

namespace quillmarsh {

QColor overlay(const QColor& under, const QColor& over, qreal opacity) {
  return lerpColor(under, over, opacity);
}

QFont themeFont(const QString& family, qreal pixelSize, int weight, qreal letterSpacing) {
  QFont font(family);
  // Sizes within 0.001 of a whole number take the exact pixel path, so rounding noise in a
  // computed size does not switch the font to points.
  if (std::abs(pixelSize - std::round(pixelSize)) < 0.001) {
    font.setPixelSize(int(std::round(pixelSize)));
  } else {
    // QFont has whole pixel sizes only; a point size carries the fraction. Qt turns points into
    // pixels at the screen's logical resolution, the one used here.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // Points are 1/72 inch: 12.5 pixels at 96 dpi become 12.5 * 72 / 96 = 9.375 points. With no
    // screen, 96 dpi is assumed, which also keeps the divisor above zero.
    font.setPointSizeF(pixelSize * 72.0 / dpi);
  }
  font.setWeight(QFont::Weight(weight));
  // Zero leaves the font's own spacing untouched. AbsoluteSpacing makes the value a pixel distance
  // rather than a percentage of the glyph's advance.
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

SpColorScheme SpColorScheme::fromPalette(const SpColors& c) {
  SpColorScheme scheme;
  scheme.primary = c.accent;
  scheme.onPrimary = c.onAccent;
  scheme.surface = c.surface;
  scheme.onSurface = c.textPrimary;
  scheme.error = c.danger;
  // Opaque white whatever the palette, so a `danger` colour must be dark enough to carry white
  // text.
  scheme.onError = QColor::fromRgba(0xFFFFFFFF);
  // The first argument is the colour underneath, so at 0.24 the result stays nearer to `surface`
  // than to the accent; swapping the two would invert the mix.
  scheme.primaryContainer = overlay(c.surface, c.accent, 0.24);
  scheme.onPrimaryContainer = overlay(c.textPrimary, c.accent, 0.30);
  scheme.secondary = overlay(c.textSecondary, c.accent, 0.50);
  scheme.onSecondary = c.onAccent;
  scheme.surfaceVariant = overlay(c.surface, c.accent, 0.08);
  scheme.onSurfaceVariant = overlay(c.textSecondary, c.accent, 0.12);
  scheme.outline = overlay(c.border, c.accent, 0.20);
  return scheme;
}

SoftphoneTheme SoftphoneTheme::build(const SpColors& colors, ThemeBrightness brightness) {
  const QString family = themeFontFamilies().sans;
  SoftphoneTheme theme;
  theme.brightness = brightness;
  theme.colorScheme = SpColorScheme::fromPalette(colors);
  theme.pageBackground = colors.canvas;
  theme.fontFamily = family;
  // The last value multiplies the font size: 26 pixels at 1.1 give a line of 28.6 pixels. The
  // other styles pass 0 and keep the font's own height.
  theme.headlineMedium = {colors.textPrimary, themeFont(family, 26, 800, -0.6), 1.1};
  theme.titleLarge = {colors.textPrimary, themeFont(family, 19, 800), 0};
  theme.titleMedium = {colors.textPrimary, themeFont(family, 15, 700), 0};
  theme.bodyMedium = {colors.textSecondary, themeFont(family, 13, 500), 0};
  theme.labelLarge = {colors.textPrimary, themeFont(family, 13, 700), 0};
  theme.tooltipBackground = colors.surfaceStrong;
  theme.tooltipText = {colors.textPrimary, themeFont(family, 11, 500), 0};
  // Without this copy `spColors` would answer with the dark palette, even for the light theme.
  theme.extension = colors;
  return theme;
}

SoftphoneTheme SoftphoneTheme::dark() {
  return build(SpColors::dark(), ThemeBrightness::dark);
}

SoftphoneTheme SoftphoneTheme::light() {
  return build(SpColors::light(), ThemeBrightness::light);
}

QPalette controlsPalette(const SoftphoneTheme& theme) {
  const SpColors& c = spColors(&theme);
  QPalette palette;
  palette.setColor(QPalette::Window, c.canvas);
  palette.setColor(QPalette::WindowText, c.textPrimary);
  palette.setColor(QPalette::Base, c.surfaceAlt);
  palette.setColor(QPalette::AlternateBase, c.surface);
  palette.setColor(QPalette::Text, c.textPrimary);
  palette.setColor(QPalette::PlaceholderText, c.textMuted);
  palette.setColor(QPalette::Button, c.surfaceAlt);
  palette.setColor(QPalette::ButtonText, c.textPrimary);
  palette.setColor(QPalette::BrightText, theme.colorScheme.onError);
  palette.setColor(QPalette::Highlight, theme.colorScheme.primary);
  palette.setColor(QPalette::HighlightedText, theme.colorScheme.onPrimary);
  palette.setColor(QPalette::Link, c.accentStrong);
  palette.setColor(QPalette::ToolTipBase, theme.tooltipBackground);
  palette.setColor(QPalette::ToolTipText, theme.tooltipText.color);
  palette.setColor(QPalette::Light, c.surfaceStrong);
  palette.setColor(QPalette::Midlight, c.borderStrong);
  palette.setColor(QPalette::Mid, c.border);
  palette.setColor(QPalette::Dark, c.backdrop);
  // The last shadow in the list gives the colour; black stands in for an empty list, on which
  // `last()` must not be called.
  palette.setColor(QPalette::Shadow,
                   c.softShadow.isEmpty() ? QColor(Qt::black) : c.softShadow.last().color);
  // The calls above set a role for all colour groups at once, so these overrides for disabled
  // controls have to come after them.
  palette.setColor(QPalette::Disabled, QPalette::Text, c.textMuted);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, c.textMuted);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, c.textMuted);
  return palette;
}

const SpColors& spColors(const SoftphoneTheme* theme) {
  // The reference points into the theme itself and is valid only as long as that theme lives and
  // keeps its extension.
  if (theme && theme->extension) return *theme->extension;
  return SpColors::dark();
}

const QList<SpShadow>& spSoftShadow(const SoftphoneTheme* theme) {
  return spColors(theme).softShadow;
}

SpTextStyle monoStyle(const SpColors& colors, std::optional<QColor> color,
                      std::optional<qreal> size, std::optional<int> weight,
                      std::optional<qreal> letterSpacing) {
  // An explicit letter spacing of 0 acts like an absent one, because `themeFont` skips zero.
  return {color.value_or(colors.textSecondary),
          themeFont(themeFontFamilies().mono, size.value_or(12), weight.value_or(400),
                    letterSpacing.value_or(0)),
          0};
}

}  // namespace quillmarsh
