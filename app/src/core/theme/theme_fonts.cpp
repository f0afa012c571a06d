/*
 * Decides once per process which font families the theme names. The first request registers the
 * bundled files, then looks up the three wanted families in the font database and puts a system
 * family in place of each one it lacks, with a warning. The result is kept for the life of the
 * process, so later callers pay nothing and log nothing.
 */
#include "core/theme/theme_fonts.h"

#include <QDir>
#include <QFontDatabase>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {
namespace {

// Where the build puts the bundled files (CMake: the "theme_fonts" resources).
constexpr char kBundledFontFolder[] = ":/quillmarsh/fonts/plus-jakarta-sans";

// Sorting by name makes the load order the same on each run. A folder that does not exist gives an
// empty list.
QStringList bundledFontFiles() {
  const QDir folder(QString::fromLatin1(kBundledFontFolder));
  QStringList files;
  for (const QString& name : folder.entryList({QStringLiteral("*.woff2"), QStringLiteral("*.ttf")},
                                              QDir::Files, QDir::Name))
    files.append(folder.filePath(name));
  return files;
}

ThemeFontFamilies loadFamilies() {
  for (const QString& file : bundledFontFiles()) {
    // A negative id means the file was refused. The loop goes on, so one bad file does not keep
    // the others from loading.
    if (QFontDatabase::addApplicationFont(file) < 0) {
      AppLog::instance().write(
          LogSeverity::warning, LogSource::app, "Font file not loaded",
          {.operation = QStringLiteral("theme_fonts.load"), .error = QDir(file).dirName()});
    }
  }
  ThemeFontFamilies families;
  // Must come after the loop above, because families registered there appear in this list only
  // then.
  const QStringList installed = QFontDatabase::families();
  families.sansAvailable = installed.contains(QString::fromLatin1(kSansFamily));
  families.monoAvailable = installed.contains(QString::fromLatin1(kMonoFamily));
  families.interAvailable = installed.contains(QString::fromLatin1(kInterFamily));
  // The fallback is stored as a concrete family name, so fonts are built from the same field
  // whether or not the wanted family exists.
  families.sans = families.sansAvailable
                      ? QString::fromLatin1(kSansFamily)
                      : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  families.mono = families.monoAvailable
                      ? QString::fromLatin1(kMonoFamily)
                      : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  families.inter = families.interAvailable
                       ? QString::fromLatin1(kInterFamily)
                       : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  if (!families.sansAvailable) {
    // Passing both names to one arg call fills the markers in a single pass, so a percent sign in
    // a family name is not taken for a marker.
    AppLog::instance().write(
        LogSeverity::warning, LogSource::app,
        QStringLiteral("Font \"%1\" is missing; texts use \"%2\"").arg(kSansFamily, families.sans),
        {.operation = QStringLiteral("theme_fonts.load")});
  }
  if (!families.monoAvailable) {
    AppLog::instance().write(LogSeverity::warning, LogSource::app,
                             QStringLiteral("Font \"%1\" is missing; numbers use \"%2\"")
                                 .arg(kMonoFamily, families.mono),
                             {.operation = QStringLiteral("theme_fonts.load")});
  }
  if (!families.interAvailable) {
    AppLog::instance().write(LogSeverity::warning, LogSource::app,
                             QStringLiteral("Font \"%1\" is missing; sign-in texts use \"%2\"")
                                 .arg(kInterFamily, families.inter),
                             {.operation = QStringLiteral("theme_fonts.load")});
  }
  return families;
}

}  // namespace

const ThemeFontFamilies& themeFontFamilies() {
  // Initialised on the first call, and the language makes that happen once even with several
  // threads. A font installed later is not noticed until the program restarts.
  static const ThemeFontFamilies families = loadFamilies();
  return families;
}

bool sansFontBundled() {
  // Looks only for files and does not load them, so the answer says nothing about whether the font
  // database accepts them.
  return !bundledFontFiles().isEmpty();
}

}  // namespace quillmarsh
