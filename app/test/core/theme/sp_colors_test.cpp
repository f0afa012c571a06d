/*
 * Pins the two colour palettes, the mixing between them and the theme values built from them.
 * Colours are read by property name, the way QML reaches them, and compared with a fixed table of
 * dark and light values. The mixing checks cover both ends, the middle and shadow lists of unequal
 * length. The rest checks how a theme finds its palette and which text styles, scheme colours and
 * fonts come out of it.
 */
#include <gtest/gtest.h>

#include <QMetaProperty>

#include "core/theme/softphone_theme.h"
#include "core/theme/sp_colors.h"

namespace quillmarsh {
namespace {

// Colours are written as 0xAARRGGBB, the dark palette's value before the light one's.
struct RoleRow {
  const char* role;
  QRgb dark;
  QRgb light;
};

// The palette as QML reads it: every role through the gadget's property of that name.
const RoleRow kPalette[] = {
    {"canvas", 0xFF0B1418, 0xFFF2F5F7},        {"backdrop", 0xFF0E1A1F, 0xFFE9EEF1},
    {"surface", 0xFF162329, 0xFFFFFFFF},       {"surfaceAlt", 0xFF1C2E37, 0xFFF4F7F9},
    {"surfaceStrong", 0xFF243842, 0xFFE7EDF1}, {"textPrimary", 0xFFF4F8FA, 0xFF0B1B22},
    {"textSecondary", 0xFF9FB3BC, 0xFF56707A}, {"textMuted", 0xFF6A828C, 0xFF8FA3AC},
    {"border", 0xFF243842, 0xFFE0E7EB},        {"borderStrong", 0xFF314955, 0xFFCFD9DE},
    {"accent", 0xFF2B96BD, 0xFF2B96BD},        {"accentStrong", 0xFF56B6D8, 0xFF1F7592},
    {"accentSoft", 0xFF1B3A47, 0xFFD8ECF3},    {"onAccentSoft", 0xFF9CD6E9, 0xFF0E4A60},
    {"onAccent", 0xFF04222C, 0xFFFFFFFF},      {"danger", 0xFFFF6542, 0xFFFF6542},
    {"dangerSoft", 0xFF3A1C16, 0xFFFFE4DC},    {"onDangerSoft", 0xFFFFB29F, 0xFF8B2A14},
    {"success", 0xFF68BC45, 0xFF68BC45},       {"successSoft", 0xFF1B2C13, 0xFFE1F2D8},
    {"onSuccessSoft", 0xFF9FD984, 0xFF2E5C18}, {"warning", 0xFFFFC600, 0xFFFFC600},
    {"warningSoft", 0xFF332700, 0xFFFFF2C2},   {"onWarningSoft", 0xFFFFD84A, 0xFF6E5400},
};

// Looks the role up through the meta-object and reads it with readOnGadget, since SpColors is a
// value type and no QObject. An unknown name gives 0, which no row can equal because every colour
// in the table is opaque.
QRgb roleOf(const SpColors& colors, const char* role) {
  const QMetaObject& meta = SpColors::staticMetaObject;
  const int index = meta.indexOfProperty(role);
  if (index < 0) return 0;
  return meta.property(index).readOnGadget(&colors).value<QColor>().rgba();
}

TEST(SpColorsTest, BothPalettesHoldEveryRoleOfTheTable) {
  // A role added without a row fails here, and equal sizes keep the index below within roleNames.
  ASSERT_EQ(SpColors::roleNames().size(), qsizetype(std::size(kPalette)));
  for (std::size_t i = 0; i < std::size(kPalette); ++i) {
    const RoleRow& row = kPalette[i];
    SCOPED_TRACE(row.role);
    // The order of the roles is checked along with their names.
    EXPECT_STREQ(SpColors::roleNames()[qsizetype(i)], row.role);
    EXPECT_EQ(roleOf(SpColors::dark(), row.role), row.dark);
    EXPECT_EQ(roleOf(SpColors::light(), row.role), row.light);
  }
  // A palette constructed without arguments is the dark one.
  EXPECT_EQ(SpColors(), SpColors::dark());
}

TEST(SpColorsTest, SoftShadowsOfBothVariants) {
  // fromRgba takes the alpha from the top byte, so 0x66 is 102 of 255, or 40 percent black. The
  // offset and the blur radius follow the colour.
  const QList<SpShadow> dark = {{QColor::fromRgba(0x66000000), {0, 1}, 3, 0},
                                {QColor::fromRgba(0x59000000), {0, 6}, 16, 0}};
  const QList<SpShadow> light = {{QColor::fromRgba(0x0A0B1B22), {0, 2}, 8, 0},
                                 {QColor::fromRgba(0x140B1B22), {0, 12}, 32, 0}};
  EXPECT_EQ(SpColors::dark().softShadow, dark);
  EXPECT_EQ(SpColors::light().softShadow, light);
}

TEST(SpColorsTest, StatusColoursAreTheSameInBothPalettes) {
  for (const char* role : {"accent", "danger", "success", "warning"})
    EXPECT_EQ(roleOf(SpColors::dark(), role), roleOf(SpColors::light(), role)) << role;
}

TEST(SpColorsTest, LerpAtZeroAndOneGivesTheEndsAndWithoutOtherThisPalette) {
  const SpColors& dark = SpColors::dark();
  const SpColors& light = SpColors::light();
  // The ends must match exactly, without rounding errors, so that a finished transition equals the
  // palette it leads to.
  EXPECT_EQ(dark.lerp(&light, 0), dark);
  EXPECT_EQ(dark.lerp(&light, 1), light);
  EXPECT_EQ(light.lerp(&dark, 1), dark);
  // With no other palette the fraction has no effect.
  EXPECT_EQ(light.lerp(nullptr, 0.5), light);
}

TEST(SpColorsTest, LerpHalfWayMixesEveryChannelAndShadow) {
  // For canvas, red is (11 + 242) / 2 = 126.5, rounded to 127 or 0x7F; green is 132.5, rounded to
  // 133; blue is 135.5, rounded to 136.
  const SpColors half = SpColors::dark().lerp(&SpColors::light(), 0.5);
  // canvas 0B1418 -> F2F5F7: each channel half-way, rounded to the nearest.
  EXPECT_EQ(half.canvas.rgba(), qRgba(0x7F, 0x85, 0x88, 0xFF));
  // accent is the same at both ends, so it stays.
  EXPECT_EQ(half.accent, SpColors::dark().accent);
  ASSERT_EQ(half.softShadow.size(), 2);
  // The second shadows have blur 16 and 32, which gives 24, and vertical offsets 6 and 12, which
  // give 9.
  EXPECT_DOUBLE_EQ(half.softShadow[1].blurRadius, 24);
  EXPECT_DOUBLE_EQ(half.softShadow[1].offset.y(), 9);
  // The alphas 102 and 10 meet at 56. Adding 1 before the integer division rounds a half up; here
  // the sum is even, so it changes nothing.
  EXPECT_EQ(half.softShadow[0].color.alpha(), (0x66 + 0x0A + 1) / 2);
}

TEST(SpColorsTest, ShadowListsOfDifferentLengthsFadeTheExtraShadow) {
  const SpShadow one{QColor::fromRgba(0x80000000), {0, 4}, 10, 0};
  // A shadow without a partner fades towards no alpha and no blur. A quarter of the way, alpha 128
  // becomes 96 and blur 10 becomes 7.5.
  const QList<SpShadow> result = lerpShadows({one}, {}, 0.25);
  ASSERT_EQ(result.size(), 1);
  EXPECT_EQ(result[0].color.alpha(), 96);
  EXPECT_DOUBLE_EQ(result[0].blurRadius, 7.5);
}

TEST(SoftphoneThemeTest, ThemesCarryTheirPaletteAndAThemeWithoutOneFallsBackToDark) {
  const SoftphoneTheme light = SoftphoneTheme::light();
  EXPECT_EQ(light.brightness, ThemeBrightness::light);
  EXPECT_EQ(spColors(&light), SpColors::light());
  EXPECT_EQ(spSoftShadow(&light), SpColors::light().softShadow);
  EXPECT_EQ(light.pageBackground, SpColors::light().canvas);

  SoftphoneTheme foreign = light;
  // The brightness still says light, yet the fallback is dark: the missing palette decides, not
  // the brightness.
  foreign.extension.reset();
  EXPECT_EQ(spColors(&foreign), SpColors::dark());
  EXPECT_EQ(spColors(nullptr), SpColors::dark());
}

TEST(SoftphoneThemeTest, ColourSchemeFixesItsRolesFromThePaletteAndDerivesTheRestFromAccent) {
  const SpColors& colors = SpColors::light();
  const SpColorScheme scheme = SoftphoneTheme::light().colorScheme;
  EXPECT_EQ(scheme.primary, colors.accent);
  EXPECT_EQ(scheme.onPrimary, colors.onAccent);
  EXPECT_EQ(scheme.surface, colors.surface);
  EXPECT_EQ(scheme.onSurface, colors.textPrimary);
  EXPECT_EQ(scheme.error, colors.danger);
  // Opaque white, fixed on its own and not compared with a palette role.
  EXPECT_EQ(scheme.onError.rgba(), 0xFFFFFFFFu);
  // The derived roles lay the accent over a palette colour, at 0.24 on the surface here and at
  // 0.20 on the border below.
  EXPECT_EQ(scheme.primaryContainer, overlay(colors.surface, colors.accent, 0.24));
  EXPECT_EQ(scheme.outline, overlay(colors.border, colors.accent, 0.20));
}

TEST(SoftphoneThemeTest, TextStylesOfTheTheme) {
  const SoftphoneTheme dark = SoftphoneTheme::dark();
  const SpColors& colors = SpColors::dark();
  // The style is held by reference, so the theme has to be a named object that outlives the rows.
  struct Row {
    const SpTextStyle& style;
    QColor color;
    int size;
    int weight;
  };
  const Row rows[] = {{dark.headlineMedium, colors.textPrimary, 26, 800},
                      {dark.titleLarge, colors.textPrimary, 19, 800},
                      {dark.titleMedium, colors.textPrimary, 15, 700},
                      {dark.bodyMedium, colors.textSecondary, 13, 500},
                      {dark.labelLarge, colors.textPrimary, 13, 700}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.style.color, row.color);
    EXPECT_EQ(row.style.font.pixelSize(), row.size);
    EXPECT_EQ(row.style.font.weight(), row.weight);
    EXPECT_EQ(row.style.font.family(), dark.fontFamily);
  }
  // QFont keeps spacing in 64ths of a pixel.
  EXPECT_NEAR(dark.headlineMedium.font.letterSpacing(), -0.6, 1.0 / 64);
  EXPECT_DOUBLE_EQ(dark.headlineMedium.lineHeight, 1.1);
  EXPECT_EQ(dark.tooltipBackground, colors.surfaceStrong);
  EXPECT_EQ(dark.tooltipText.font.pixelSize(), 11);
  EXPECT_EQ(dark.tooltipDelayMs, 500);
  EXPECT_DOUBLE_EQ(dark.tooltipRadius, 8);
}

TEST(SoftphoneThemeTest, MonoStyleDefaultsAndChoices) {
  const SpColors& colors = SpColors::light();
  const SpTextStyle plain = monoStyle(colors);
  EXPECT_EQ(plain.color, colors.textSecondary);
  EXPECT_EQ(plain.font.pixelSize(), 12);
  EXPECT_EQ(plain.font.weight(), 400);
  EXPECT_DOUBLE_EQ(plain.font.letterSpacing(), 0);

  // Each default is replaced in turn. A spacing of 0.5 is exactly 32/64, so it can be compared
  // without the tolerance that -0.6 needs.
  const SpTextStyle chosen = monoStyle(colors, colors.accent, 15, 700, 0.5);
  EXPECT_EQ(chosen.color, colors.accent);
  EXPECT_EQ(chosen.font.pixelSize(), 15);
  EXPECT_EQ(chosen.font.weight(), 700);
  EXPECT_DOUBLE_EQ(chosen.font.letterSpacing(), 0.5);
}

TEST(SoftphoneThemeTest, FractionalSizesKeepTheirFraction) {
  // QFont holds pixel sizes as whole numbers, so 12.5 pixels are set as points at 96 dpi: 12.5 *
  // 72 / 96 = 9.375. A font sized in points reports -1 as its pixel size.
  const QFont font = themeFont(QStringLiteral("Sans"), 12.5, 700);
  EXPECT_EQ(font.pixelSize(), -1);
  EXPECT_NEAR(font.pointSizeF() * 96.0 / 72.0, 12.5, 0.01);
}

}  // namespace
}  // namespace quillmarsh
