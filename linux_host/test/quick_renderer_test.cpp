// Which renderer Qt Quick gets: software without a GPU's render node, the platform's own with
// one, and always what the user named.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "quick_renderer.h"

namespace quillmarsh::host {
namespace {

TEST(QuickRendererTest, SoftwareOnlyWithoutARenderNodeAndNeverOverAUsersChoice) {
  struct Case {
    const char* name;
    std::vector<const char*> nodes;  // device nodes in the folder; none: no folder at all
    bool folder;
    const char* variable;
    QuickRenderer expected;
  };
  const std::vector<Case> cases = {
      {"no /dev/dri", {}, false, nullptr, QuickRenderer::software},
      {"a display card only", {"card0"}, true, nullptr, QuickRenderer::software},
      {"a render node", {"card0", "renderD128"}, true, nullptr, QuickRenderer::platformDefault},
      {"QT_QUICK_BACKEND named", {}, false, "QT_QUICK_BACKEND", QuickRenderer::platformDefault},
      {"QSG_RHI_BACKEND named", {}, false, "QSG_RHI_BACKEND", QuickRenderer::platformDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    const QString dri = root.filePath(QStringLiteral("dri"));
    if (c.folder) {
      ASSERT_TRUE(QDir().mkpath(dri));
      for (const char* node : c.nodes) {
        QFile file(QDir(dri).filePath(QString::fromLatin1(node)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      }
    }
    QProcessEnvironment environment;
    if (c.variable) environment.insert(QString::fromLatin1(c.variable), QStringLiteral("opengl"));
    EXPECT_EQ(chooseQuickRenderer(dri, environment), c.expected);
  }
}

}  // namespace
}  // namespace quillmarsh::host
