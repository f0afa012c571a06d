/*
 * Checks the live theme object: switching between dark and light, the animated change of colours,
 * what QML reads from it, and the palette it sets for the whole application. The animation is
 * paused and moved by hand, so no result depends on real time. Font families are checked against
 * what the machine has installed, with the system fonts as the fallback.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <memory>

#include "core/theme/sp_theme.h"
#include "core/theme/theme_fonts.h"

namespace quillmarsh {
namespace {

TEST(SpThemeTest, StartsDarkAndSwitchesAtOnceWithoutATransition) {
  SpTheme theme;
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.colors(), SpColors::dark());
  // A duration of 0 skips the animation, so the new colours are there when setDark returns, with a
  // single signal.
  theme.setTransitionDuration(0);
  QSignalSpy changed(&theme, &SpTheme::colorsChanged);
  theme.setDark(false);
  EXPECT_EQ(theme.colors(), SpColors::light());
  EXPECT_EQ(theme.theme().brightness, ThemeBrightness::light);
  EXPECT_EQ(changed.count(), 1);
  // Setting the value it already has must not signal again.
  theme.setDark(false);
  EXPECT_EQ(changed.count(), 1);
}

TEST(SpThemeTest, RolesMoveFromTheOldPaletteToTheNewOneWithEaseOut) {
  SpTheme theme;
  // The times below rest on this duration: 110 is half-way and 220 is the end.
  ASSERT_EQ(theme.transitionDuration(), 220);
  theme.setDark(false);
  QVariantAnimation& transition = theme.transition();
  ASSERT_EQ(transition.state(), QAbstractAnimation::Running);
  // Paused, the animation moves only through setCurrentTime and not with the clock.
  transition.pause();
  transition.setCurrentTime(110);
  // OutCubic at 0.5 is 1 - 0.5^3 = 0.875, so half the time already covers most of the change.
  const qreal eased = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(0.5);
  EXPECT_EQ(theme.colors(), SpColors::dark().lerp(&SpColors::light(), eased));
  // Text styles follow the mixed colours during the transition too.
  EXPECT_EQ(theme.titleMedium().color, theme.colors().textPrimary);

  // Turning back half-way starts from the colours on screen, not from the light palette.
  const SpColors halfWay = theme.colors();
  theme.setDark(true);
  // Switching back starts the animation again, so it has to be paused once more before time 0 can
  // show its starting colours.
  theme.transition().pause();
  theme.transition().setCurrentTime(0);
  EXPECT_EQ(theme.colors(), halfWay);
  theme.transition().setCurrentTime(220);
  EXPECT_EQ(theme.colors(), SpColors::dark());
}

TEST(SpThemeTest, QmlReadsRolesShadowsStylesAndTheMonospacedStyle) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    import Quillmarsh.Theme
    QtObject {
      property color canvas: SpTheme.colors.canvas
      property int shadows: SpTheme.softShadow.length
      property real firstBlur: SpTheme.softShadow[0].blurRadius
      property int titleSize: SpTheme.titleMedium.font.pixelSize
      property color mono: SpTheme.monoStyle().color
      property color monoChosen: SpTheme.monoStyle(SpTheme.colors.accent, 14).color
      property int monoSize: SpTheme.monoStyle(undefined, 14).font.pixelSize
      property string monoFamily: SpTheme.monoStyle().font.family
    })",
                    QUrl(QStringLiteral("qrc:/theme_test.qml")));
  // create returns null when the QML does not load, and the component's error text then says why.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  // Gives the very object that the bindings in this engine read, so that the change further down
  // reaches them.
  SpTheme* theme = SpTheme::of(engine);
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(object->property("canvas").value<QColor>(), SpColors::dark().canvas);
  EXPECT_EQ(object->property("shadows").toInt(), 2);
  EXPECT_DOUBLE_EQ(object->property("firstBlur").toReal(), 3);
  EXPECT_EQ(object->property("titleSize").toInt(), 15);
  EXPECT_EQ(object->property("mono").value<QColor>(), SpColors::dark().textSecondary);
  EXPECT_EQ(object->property("monoChosen").value<QColor>(), SpColors::dark().accent);
  // An undefined colour leaves the default in place while the size after it still counts.
  EXPECT_EQ(object->property("monoSize").toInt(), 14);
  EXPECT_EQ(object->property("monoFamily").toString(), themeFontFamilies().mono);

  // Without a transition the binding has the light colour straight away, and no event loop has to
  // run.
  theme->setTransitionDuration(0);
  theme->setDark(false);
  EXPECT_EQ(object->property("canvas").value<QColor>(), SpColors::light().canvas);
}

TEST(SpThemeTest, TheControlsTakeTheNewThemesColoursAtOnce) {
  SpTheme theme;
  // Constructing a theme is enough to set the application's palette.
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), SpColors::dark().canvas);
  // The transition keeps its default duration here, yet the palette takes the final light colours
  // at once and does not follow the animation.
  theme.setDark(false);
  const QPalette palette = QGuiApplication::palette();
  EXPECT_EQ(palette.color(QPalette::Window), SpColors::light().canvas);
  EXPECT_EQ(palette.color(QPalette::Text), SpColors::light().textPrimary);
  EXPECT_EQ(palette.color(QPalette::Highlight), SpColors::light().accent);
  EXPECT_EQ(palette.color(QPalette::HighlightedText), SpColors::light().onAccent);
  EXPECT_EQ(palette.color(QPalette::PlaceholderText), SpColors::light().textMuted);
  // The palette belongs to the whole application, so it is put back to dark for whatever runs next
  // in this process.
  theme.setDark(true);
}

TEST(ThemeFontsTest, NamedFamiliesWhenInstalledElseTheSystemFonts) {
  const ThemeFontFamilies& families = themeFontFamilies();
  // The bundled font has to be found under its family name; without it, the general system font
  // stands in.
  if (sansFontBundled()) {
    EXPECT_TRUE(families.sansAvailable);
    EXPECT_EQ(families.sans, QStringLiteral("Plus Jakarta Sans"));
    for (int weight : {400, 500, 600, 700, 800}) {
      EXPECT_TRUE(QFontDatabase::styles(families.sans).size() >= 5) << weight;
    }
  } else {
    EXPECT_EQ(families.sans, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  }
  // Which branch runs depends on the fonts installed on the machine, so either outcome is checked
  // against its own rule.
  if (QFontDatabase::families().contains(QStringLiteral("JetBrains Mono"))) {
    EXPECT_EQ(families.mono, QStringLiteral("JetBrains Mono"));
  } else {
    EXPECT_FALSE(families.monoAvailable);
  }
  if (QFontDatabase::families().contains(QStringLiteral("Inter"))) {
    EXPECT_TRUE(families.interAvailable);
    EXPECT_EQ(families.inter, QStringLiteral("Inter"));
  } else {
    EXPECT_FALSE(families.interAvailable);
    EXPECT_EQ(families.inter, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  }
}

}  // namespace
}  // namespace quillmarsh
