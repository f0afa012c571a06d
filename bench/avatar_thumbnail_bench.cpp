// Thumbnails of profile photos: a 4096 × 4096 PNG (the largest accepted, 16 megapixels) and a
// 1024 × 1024 one, checked, decoded and scaled to 256 × 256 and encoded again, as the worker
// thread does it. Time per thumbnail, and the peak resident memory one thumbnail adds
// ("peak_MiB": the high-water mark of a forked child that makes one, less the resident size it
// started with).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "features/avatars/application/avatar_image.h"

namespace quillmarsh {
namespace {

QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "bench_avatar_thumbnail";
  static char* argv[] = {name, nullptr};
  static bool configured = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
  }();
  static QGuiApplication app(argc, argv);
  (void)configured;
  return app;
}

// A photo-like PNG: a gradient with shapes, so the encoder has real work.
QByteArray photo(int side) {
  QImage image(side, side, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, side, side);
  gradient.setColorAt(0, QColor(30, 90, 160));
  gradient.setColorAt(1, QColor(220, 160, 60));
  painter.fillRect(image.rect(), gradient);
  for (int i = 0; i < 40; ++i) {
    painter.setBrush(QColor::fromHsv((i * 37) % 360, 160, 220));
    painter.drawEllipse(QPoint((i * 97) % side, (i * 61) % side), side / 12, side / 16);
  }
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// kB of a /proc/self/status line.
long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Peak KiB that one thumbnail of `bytes` adds, measured in a child process of its own (a new
// process's high-water mark starts at its resident size).
long thumbnailPeakKb(const QByteArray& bytes) {
  // Memory freed earlier goes back to the system, so the child's decode must take its own.
  ::malloc_trim(0);
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long before = std::max(statusKb("VmRSS:"), usage.ru_maxrss);
    const QByteArray thumbnail = avatarThumbnailNow(bytes);
    ::getrusage(RUSAGE_SELF, &usage);
    const long after = std::max(statusKb("VmHWM:"), usage.ru_maxrss);
    const long added = thumbnail.isEmpty() ? -1 : after - before;
    [[maybe_unused]] const auto written = ::write(channel[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(channel[1]);
  long added = -1;
  if (child < 0 || ::read(channel[0], &added, sizeof added) != sizeof added) added = -1;
  ::close(channel[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return added;
}

void BM_AvatarThumbnail(benchmark::State& state) {
  application();
  initializeAvatarImageDecoding();
  const QByteArray bytes = photo(int(state.range(0)));
  const long peak = thumbnailPeakKb(bytes);
  for (auto _ : state) {
    const QByteArray thumbnail = avatarThumbnailNow(bytes);
    benchmark::DoNotOptimize(thumbnail.data());
  }
  state.counters["peak_MiB"] = double(peak) / 1024.0;
  state.counters["file_KiB"] = double(bytes.size()) / 1024.0;
}

BENCHMARK(BM_AvatarThumbnail)->Arg(4096)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmarsh
