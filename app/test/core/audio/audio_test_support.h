#pragma once
// What the audio file tests share.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace quillmarsh::testing {

// Writes `text` as the whole content of the file at `path`.
inline void writeText(const QString& path, const QByteArray& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(text);
}

}  // namespace quillmarsh::testing
