#pragma once
// What the real-window tests (label x11) share: where their screenshots go, the shown window (or
// a part of it) saved as a PNG file, in one theme or in both, the items under one walked, the
// checks that no text is cut and nothing reaches out of the window, and the walk by Tab.
//
//   ASSERT_TRUE(saveWindow(qml.window(), screenshotFolder(QStringLiteral(MY_DIR)), "home.png"));

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "core/theme/theme_fonts.h"

namespace quillmarsh::testing {

// $QUILLMARSH_SCREENSHOT_DIR when it is set, else the test's own folder from the build.
inline QString screenshotFolder(const QString& builtIn) {
  const QString chosen = qEnvironmentVariable("QUILLMARSH_SCREENSHOT_DIR");
  return chosen.isEmpty() ? builtIn : chosen;
}

// `root` and every item below it, depth first.
inline void collectItems(QQuickItem* root, QList<QQuickItem*>& all) {
  all.append(root);
  for (QQuickItem* child : root->childItems()) collectItems(child, all);
}
inline QList<QQuickItem*> itemsUnder(QQuickItem* root) {
  QList<QQuickItem*> all;
  collectItems(root, all);
  return all;
}

// Where `at` is drawn, in the window's coordinates.
inline QRectF sceneRect(QQuickItem* at) {
  return at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
}

// Writes `shot` as `fileName` in `folder` (made when missing) and prints where it went.
[[nodiscard]] inline ::testing::AssertionResult saveScreenshot(const QImage& shot,
                                                               const QString& folder,
                                                               const QString& fileName) {
  if (!QDir().mkpath(folder))
    return ::testing::AssertionFailure() << "cannot make " << folder.toStdString();
  const QString file = QDir(folder).filePath(fileName);
  if (!shot.save(file, "PNG")) return ::testing::AssertionFailure() << file.toStdString();
  std::printf("screenshot: %s\n", qPrintable(file));
  return ::testing::AssertionSuccess();
}

// The window as it is drawn now, as `fileName` in `folder`.
[[nodiscard]] inline ::testing::AssertionResult saveWindow(QQuickWindow* window,
                                                           const QString& folder,
                                                           const QString& fileName) {
  const QImage shot = window->grabWindow();
  if (shot.isNull()) return ::testing::AssertionFailure() << "the window gave no picture";
  return saveScreenshot(shot, folder, fileName);
}

// The window's pixels over `area` (window coordinates) with 14 pixels around it for a shadow,
// within the window, as `fileName` in `folder`.
[[nodiscard]] inline ::testing::AssertionResult saveWindowArea(QQuickWindow* window, QRectF area,
                                                               const QString& folder,
                                                               const QString& fileName) {
  const QImage shot = window->grabWindow();
  if (shot.isNull()) return ::testing::AssertionFailure() << "the window gave no picture";
  const qreal ratio = shot.devicePixelRatio();
  area = area.adjusted(-14, -14, 14, 14).intersected(QRectF(QPointF(0, 0), window->size()));
  const QImage part = shot.copy(QRect(int(area.x() * ratio), int(area.y() * ratio),
                                      int(area.width() * ratio), int(area.height() * ratio)));
  return saveScreenshot(part, folder, fileName);
}

// The window in the light theme and then in the dark one, each drawn for `waitMs` first, as
// <name>-light.png and <name>-dark.png in `folder`; the theme is light again after.
inline void saveWindowInBothThemes(QQuickWindow* window, SpTheme* theme, int waitMs,
                                   const QString& folder, const QString& name) {
  for (const bool dark : {false, true}) {
    theme->setDark(dark);
    QTest::qWait(waitMs);
    ASSERT_TRUE(
        saveWindow(window, folder, QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light")));
  }
  theme->setDark(false);
}

// No visible text under `root` is cut, measured with the product's font (a build without it draws
// wider system letters, so there nothing is checked). Items named `allowed` are passed over.
inline void expectNoTextCut(QQuickItem* root, const std::optional<QString>& allowed = {}) {
  const bool productFont = sansFontBundled();
  for (QQuickItem* at : itemsUnder(root)) {
    if (!at->isVisible() || (allowed && at->objectName() == *allowed)) continue;
    const QVariant truncated = at->property("truncated");
    if (productFont && truncated.isValid()) {
      EXPECT_FALSE(truncated.toBool())
          << "text cut: " << at->property("text").toString().toStdString();
    }
  }
}

// `root` reaches out of `window` neither to the right nor below.
inline void expectWithinWindow(QQuickItem* root, QQuickWindow* window) {
  const QRectF bounds = sceneRect(root);
  EXPECT_LE(bounds.bottom(), window->height() + 0.5);
  EXPECT_LE(bounds.right(), window->width() + 0.5);
}

// The objectName of the item that has the keyboard in `window`; empty when none has it.
inline QString focusedName(QQuickWindow* window) {
  QQuickItem* item = window->activeFocusItem();
  return item ? item->objectName() : QString();
}

// Presses Tab (by `pressTab`, which also lets the window settle as the test needs) until `reached`
// holds, `limit` times at the most; whether it holds.
inline bool tabUntil(const std::function<bool()>& reached, int limit,
                     const std::function<void()>& pressTab) {
  for (int i = 0; i < limit; ++i) {
    if (reached()) return true;
    pressTab();
  }
  return reached();
}

// Asks for `size` until the window is as wide: the window manager may still answer the first map
// with the window's first size. `settle` runs after each ask.
[[nodiscard]] inline ::testing::AssertionResult resizeUntilWidthHolds(
    QQuickWindow* window, QSize size, const std::function<void()>& settle) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    window->resize(size);
    (void)QTest::qWaitFor([&] { return window->width() == size.width(); }, 2000);
    settle();
    if (window->width() == size.width()) break;
  }
  if (window->width() == size.width()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the window is " << window->width() << " wide, not " << size.width();
}

}  // namespace quillmarsh::testing
