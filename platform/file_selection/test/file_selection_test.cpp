// Saving a file as a person does, where no desktop portal runs: Qt's own save dialog opens in the
// save mode with "Save" on its button and the suggested name in its file name field; typing a
// name and pressing "Save" answers with that path, which the write then fills; Escape answers
// nothing. Inside a widgets application on the offscreen platform, with no session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

#include <optional>

#include "quillmarsh/file_selection/file_selection.h"

namespace quillmarsh {
namespace {

// The save dialog on screen, once it is shown.
QFileDialog* shownSaveDialog() {
  QFileDialog* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          auto* dialog = qobject_cast<QFileDialog*>(widget);
          if (dialog && dialog->isVisible() &&
              dialog->objectName() == QLatin1String("save-file-dialog")) {
            found = dialog;
          }
        }
        return found != nullptr;
      },
      5000);
  return found;
}

QLineEdit* fileNameField(QFileDialog* dialog) {
  return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

// Asks for a place to save into `answer` (a coroutine of its own, so that nothing it uses is a
// temporary of the caller's).
QCoro::Task<> askWhereToSave(QmlFileSelection* files, SaveFileOptions options,
                             std::optional<std::optional<QString>>* answer) {
  auto saving = files->saveFile(std::move(options));
  *answer = co_await std::move(saving);
}

const SaveFileOptions kReport{.suggestedName = QStringLiteral("quillmarsh-diagnostics-x.json"),
                              .typeLabel = QStringLiteral("Diagnostics JSON"),
                              .extensions = {QStringLiteral("json")}};

TEST(QmlFileSelectionSaveTest, QtsSaveDialogSaysSaveTakesTheTypedNameAndTheFileIsWritten) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  QmlFileSelection files(nullptr, nullptr);
  std::optional<std::optional<QString>> answer;
  QCoro::Task<> asking = askWhereToSave(&files, kReport, &answer);

  QFileDialog* dialog = shownSaveDialog();
  ASSERT_NE(dialog, nullptr) << "no save dialog was shown";
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  ASSERT_NE(buttons, nullptr);
  QPushButton* accept = buttons->button(QDialogButtonBox::Save)
                            ? buttons->button(QDialogButtonBox::Save)
                            : buttons->button(QDialogButtonBox::Open);
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(accept->text(), QStringLiteral("Save"));
  QLineEdit* name = fileNameField(dialog);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), kReport.suggestedName);
  EXPECT_EQ(dialog->selectedNameFilter(), QStringLiteral("Diagnostics JSON (*.json)"));

  const QString path = folder.filePath(QStringLiteral("saved.json"));
  // Set whole: typed, the name would open the field's completion popup, which takes the next
  // click for itself.
  name->setText(path);
  QTest::mouseClick(accept, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
  ASSERT_TRUE(answer->has_value()) << "the dialog answered nothing";
  EXPECT_EQ(**answer, path);

  QCoro::waitFor(writeFileReplacing(**answer, QByteArrayLiteral("{\"report\":1}")));
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArrayLiteral("{\"report\":1}"));
}

TEST(QmlFileSelectionSaveTest, EscapeAnswersNothing) {
  QmlFileSelection files(nullptr, nullptr);
  std::optional<std::optional<QString>> answer;
  QCoro::Task<> asking = askWhereToSave(&files, kReport, &answer);
  QFileDialog* dialog = shownSaveDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(fileNameField(dialog), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace quillmarsh

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // No desktop portal: the dialog is Qt's own.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
