/*
 * Paints glyphs into an image in memory and counts the pixels, so an empty, wrongly coloured or
 * wrongly stroked glyph shows up as a number. Other checks read the embedded SVG files, the SVG
 * text built from them and the embedded licence. The last two tests run no drawing code: they
 * search SpIcon's own sources for shapes and the application's QML for glyph names. Those two find
 * the files through the QUILLMARSH_WIDGETS_SOURCE_DIR macro, so the source tree has to be there
 * when the tests run.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <cstdlib>

#include "core/widgets/sp_icon.h"

namespace quillmarsh {
namespace {

// The three channels differ widely, so a swapped channel or a fallback to black counts as another
// colour.
const QColor kInk(0x2A, 0x7F, 0xD0);

// The glyph as the item paints it, on a transparent square.
QImage painted(const QString& name, const QColor& color, int side = 48) {
  // The item is in no window and no layout sizes it, so the glyph size and the item's width and
  // height are all set by hand before paint() is called directly.
  SpIcon icon;
  icon.setName(name);
  icon.setColor(color);
  icon.setSize(side);
  icon.setWidth(side);
  icon.setHeight(side);
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has uninitialised pixels; without the fill, leftovers would be counted as ink.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  icon.paint(&painter);
  // Ends the painting before the image is read.
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

// The counts nest: offColour is part of opaque, and opaque is part of touched.
struct Ink {
  int touched = 0;    // pixels with any coverage
  int opaque = 0;     // fully covered ones
  int offColour = 0;  // fully covered ones in another colour
  int strongestAlpha = 0;
};

Ink inkOf(const QImage& image, const QColor& colour) {
  Ink ink;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() == 0) continue;
      ++ink.touched;
      ink.strongestAlpha = std::max(ink.strongestAlpha, pixel.alpha());
      // The colour of edge pixels is not judged, because premultiplied storage loses precision at
      // low alpha. At alpha 10 a channel of 208 is stored as 8 and comes back as 204, already
      // outside the tolerance of 3.
      if (pixel.alpha() < 255) continue;
      ++ink.opaque;
      // Where two anti-aliased edges meet, rounding may move a channel by a step or two.
      if (std::abs(pixel.red() - colour.red()) > 3 ||
          std::abs(pixel.green() - colour.green()) > 3 ||
          std::abs(pixel.blue() - colour.blue()) > 3)
        ++ink.offColour;
    }
  }
  return ink;
}

TEST(SpIconTest, EveryNameDrawsItsEmbeddedLucideFileInTheGivenColour) {
  // The list below is a lower bound. Names beyond it are allowed, and the second loop checks them
  // as well.
  const QStringList names = SpIcon::names();
  for (const char* expected : {"search",
                               "close",
                               "star",
                               "star-filled",
                               "eye-off",
                               "phone",
                               "users",
                               "clock",
                               "voicemail",
                               "more",
                               "caption-minimize",
                               "caption-maximize",
                               "caption-restore",
                               "caption-close",
                               "dial-pad",
                               "person",
                               "gear",
                               "hash",
                               "help",
                               "open-in-new",
                               "log-out",
                               "arrow-left",
                               "arrow-right",
                               "arrow-up-right",
                               "arrow-down-left",
                               "sync",
                               "error",
                               // voicemail and feature codes
                               "play",
                               "pause",
                               "hourglass",
                               "refresh",
                               "trash",
                               "restore",
                               "mark-read",
                               "mark-unread",
                               "headset",
                               "call-forward",
                               "desktop",
                               "keyboard",
                               "parking"})
    EXPECT_TRUE(names.contains(QString::fromLatin1(expected))) << expected;

  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_TRUE(SpIcon::known(name));
    QFile file(QStringLiteral(":/quillmarsh/icons/lucide/") + SpIcon::fileOf(name));
    // Stops the whole test at the first glyph that is not embedded, since the checks after it need
    // the file.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly))
        << "not embedded: " << file.fileName().toStdString();
    EXPECT_TRUE(file.readAll().contains("@license lucide-static"));

    const QByteArray svg = SpIcon::svgOf(name, kInk);
    ASSERT_FALSE(svg.isEmpty());
    // The currentColor keyword stands for a colour set elsewhere; one left in the text would mean
    // that part of the glyph did not receive the given colour.
    EXPECT_FALSE(svg.contains("currentColor"));
    EXPECT_TRUE(QSvgRenderer(svg).isValid());

    const Ink ink = inkOf(painted(name, kInk), kInk);
    // A low floor, under one percent of the 48 × 48 pixels, that a thin glyph can reach and an
    // empty picture cannot.
    EXPECT_GT(ink.opaque, 20);
    EXPECT_EQ(ink.offColour, 0);
  }
}

TEST(SpIconTest, TheLicenceTravelsWithTheGlyphs) {
  // Reads the licence from the embedded resources rather than the source tree, so it must have
  // been built into the program.
  QFile licence(QStringLiteral(":/quillmarsh/icons/lucide/LICENSE"));
  ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
  EXPECT_TRUE(licence.readAll().startsWith("ISC License"));
}

TEST(SpIconTest, FilledStarAndHairlineCaptionsDifferOnlyInFillAndStroke) {
  // Both names of each pair lead to the same file, so the differences checked below come from what
  // svgOf makes of it.
  EXPECT_EQ(SpIcon::fileOf(QStringLiteral("star")), SpIcon::fileOf(QStringLiteral("star-filled")));
  EXPECT_EQ(SpIcon::fileOf(QStringLiteral("close")),
            SpIcon::fileOf(QStringLiteral("caption-close")));

  // The filled star covers its centre, the outline does not.
  EXPECT_EQ(painted(QStringLiteral("star"), kInk).pixelColor(24, 26).alpha(), 0);
  // An exact match is possible because this pixel lies well inside the fill, away from blended
  // edges.
  EXPECT_EQ(painted(QStringLiteral("star-filled"), kInk).pixelColor(24, 26), kInk);

  // Lucide's 2-unit stroke, round-capped; the caption cross is thinner.
  EXPECT_TRUE(SpIcon::svgOf(QStringLiteral("close"), kInk).contains("stroke-width=\"2\""));
  EXPECT_TRUE(SpIcon::svgOf(QStringLiteral("close"), kInk).contains("stroke-linecap=\"round\""));
  EXPECT_TRUE(
      SpIcon::svgOf(QStringLiteral("caption-close"), kInk).contains("stroke-width=\"1.4\""));
  const int bold = inkOf(painted(QStringLiteral("close"), kInk), kInk).touched;
  const int thin = inkOf(painted(QStringLiteral("caption-close"), kInk), kInk).touched;
  // At 48 pixels for Lucide's 24 units, the strokes are 4 and 2.8 pixels wide, a ratio of 0.7.
  // Partly covered edge pixels count in full and push the ratio up, hence the looser 0.85.
  EXPECT_LT(thin, bold * 0.85);
}

TEST(SpIconTest, TheColoursAlphaFadesTheWholeGlyph) {
  QColor half = kInk;
  half.setAlphaF(0.5);
  const Ink ink = inkOf(painted(QStringLiteral("users"), half), kInk);
  EXPECT_GT(ink.touched, 20);
  // Half of 255 is about 128. Strokes blended one over another would reach about 191 where they
  // cross.
  EXPECT_NEAR(ink.strongestAlpha, 128, 2);  // crossing strokes do not add up
}

TEST(SpIconTest, AnUnknownNameDrawsNothing) {
  // The last name is a path that climbs out of the icon folder. It must be refused as unknown, not
  // joined to the folder and opened.
  for (const QString& name : {QStringLiteral("unknown"), QString(), QStringLiteral("x"),
                              QStringLiteral("../fonts/plus-jakarta-sans/LICENSE")}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_FALSE(SpIcon::known(name));
    EXPECT_TRUE(SpIcon::svgOf(name, kInk).isEmpty());
    EXPECT_TRUE(SpIcon::fileOf(name).isEmpty());
    EXPECT_EQ(inkOf(painted(name, kInk), kInk).touched, 0);
  }
}

TEST(SpIconTest, TheSourcesCarryNoDrawingsOfTheirOwn) {
  // Matches the opening of an SVG shape element, a path's d attribute or a viewBox, any of which
  // would mean a glyph drawn in the code instead of taken from its file.
  const QRegularExpression drawing(
      QStringLiteral(R"(<(path|circle|rect|line|polyline|polygon|ellipse)\b|\sd="|viewBox)"));
  for (const char* source : {"sp_icon.cpp", "sp_icon.h"}) {
    QFile file(QStringLiteral(QUILLMARSH_WIDGETS_SOURCE_DIR "/") + QString::fromLatin1(source));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << source;
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(drawing.match(text).hasMatch())
        << source << ": " << drawing.match(text).captured().toStdString();
  }
}

// A glyph name a screen asks for but SpIcon does not know draws nothing and leaves a gap beside
// the button's text: every literal name in the application's QML must be one of ours.
TEST(SpIconTest, EveryGlyphTheScreensNameIsKnown) {
  // Three levels above the widgets' sources is the folder that holds both src and qml.
  const QDir app(QStringLiteral(QUILLMARSH_WIDGETS_SOURCE_DIR "/../../.."));
  // What an icon property or an SpIcon's name is bound to, up to the next binding on its line.
  const QRegularExpression iconBinding(
      QStringLiteral(R"re(\b(?:icon|trailingIcon)\s*:([^;]*))re"));
  const QRegularExpression iconItem(QStringLiteral(R"(\bSpIcon\s*\{)"));
  // Anchored to the start of the line, so a property whose name merely ends in "name" does not
  // count.
  const QRegularExpression nameBinding(QStringLiteral(R"re(^\s*name\s*:([^;]*))re"));
  // Takes each quoted word in an expression, so a choice such as on ? "star-filled" : "star"
  // yields two names. Words that are only compared in the expression are judged as well, and an
  // empty string is skipped.
  const QRegularExpression literal(QStringLiteral(R"re("([a-z0-9-]+)")re"));
  int files = 0;
  int named = 0;
  for (const QString& folder : {QStringLiteral("src"), QStringLiteral("qml")}) {
    QDirIterator it(app.filePath(folder), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
      ++files;
      const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
      int insideIcon = 0;  // lines left of an SpIcon's opening, where its name is set
      for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // The opening line uses up one of the six itself, so a name is looked for there and on the
        // next five lines.
        if (iconItem.match(line).hasMatch()) insideIcon = 6;
        QStringList bound;
        // One line may bind both icon and trailingIcon, so every match on it is collected.
        for (auto m = iconBinding.globalMatch(line); m.hasNext();) bound << m.next().captured(1);
        if (insideIcon > 0) {
          --insideIcon;
          if (const auto m = nameBinding.match(line); m.hasMatch()) bound << m.captured(1);
        }
        for (const QString& expression : bound) {
          for (auto m = literal.globalMatch(expression); m.hasNext();) {
            const QString name = m.next().captured(1);
            ++named;
            EXPECT_TRUE(SpIcon::known(name))
                << file.fileName().toStdString() << ":" << i + 1 << ": \"" << name.toStdString()
                << "\"";
          }
        }
      }
    }
  }
  // The walk found the screens and their glyphs (a wrong folder would pass vacuously).
  EXPECT_GT(files, 50);
  EXPECT_GT(named, 50);
}

}  // namespace
}  // namespace quillmarsh
