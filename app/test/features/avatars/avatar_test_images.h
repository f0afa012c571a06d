#pragma once
// PNG files made for the photo tests, and PNG headers that claim sizes no file has.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QtEndian>

namespace quillmarsh::testing {

// The CRC-32 of PNG chunks (ISO 3309), bit by bit: the headers here are a few bytes.
inline quint32 pngCrc(const QByteArray& data) {
  quint32 crc = 0xffffffffu;
  for (const char byte : data) {
    crc ^= quint8(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

inline QByteArray pngOf(QSize size, QColor colour = QColor(40, 120, 200)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A PNG signature and an IHDR chunk (with a correct CRC) claiming `width` × `height`, then the
// start of a data chunk and an empty IEND: a decoder learns the size from the header alone.
inline QByteArray pngHeaderClaiming(quint32 width, quint32 height) {
  QByteArray chunk("IHDR");
  const auto u32 = [](QByteArray& out, quint32 value) {
    char raw[4];
    qToBigEndian(value, raw);
    out.append(raw, 4);
  };
  u32(chunk, width);
  u32(chunk, height);
  chunk.append(char(8));  // bit depth
  chunk.append(char(2));  // RGB
  chunk.append(3, '\0');
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  u32(png, 13);
  png += chunk;
  u32(png, pngCrc(chunk));
  // The first data chunk ends the header; its content is never reached.
  const QByteArray data("IDAT\x78\x9c", 6);
  u32(png, 2);
  png += data;
  u32(png, pngCrc(data));
  u32(png, 0);
  const QByteArray end("IEND");
  png += end;
  u32(png, pngCrc(end));
  return png;
}

inline QSize pngSize(const QByteArray& bytes) {
  return QImage::fromData(bytes, "PNG").size();
}

}  // namespace quillmarsh::testing
