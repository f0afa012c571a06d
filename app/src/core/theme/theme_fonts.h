#pragma once
// The three font families of the theme. "Plus Jakarta Sans" (every text) is bundled with the
// program when the build found its files (scripts/setup fetches them); "JetBrains Mono" (the
// monospaced style) comes from the system (Debian's fonts-jetbrains-mono), and so does "Inter"
// (the sign-in and settings screens' own texts; Debian's fonts-inter). When a family is
// missing, the theme names the system's own general or fixed font instead and logs that once, so a
// missing font shows as a plain system font, never as a silent guess of the font matcher.

#include <QString>

namespace quillmarsh {

inline constexpr char kSansFamily[] = "Plus Jakarta Sans";
inline constexpr char kMonoFamily[] = "JetBrains Mono";
inline constexpr char kInterFamily[] = "Inter";

struct ThemeFontFamilies {
  QString sans;   // kSansFamily, or the system's general font family
  QString mono;   // kMonoFamily, or the system's fixed font family
  QString inter;  // kInterFamily, or the system's general font family
  bool sansAvailable = false;
  bool monoAvailable = false;
  bool interAvailable = false;
};

// Loads the bundled font files once (QFontDatabase::addApplicationFont) and answers the families
// to use. Needs the GUI application object.
const ThemeFontFamilies& themeFontFamilies();

// True when this build carries the Plus Jakarta Sans files.
bool sansFontBundled();

}  // namespace quillmarsh
