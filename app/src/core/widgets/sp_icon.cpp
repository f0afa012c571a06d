#include "core/widgets/sp_icon.h"

#include <QPainter>
#include <QSvgRenderer>

#include <cstring>

namespace quillmarsh {
namespace {

struct Glyph {
  const char* name;
  bool filled;
  const char* strokeWidth;
  const char* body;
};

// 24 × 24 drawings, round caps and joins.
constexpr Glyph kGlyphs[] = {
    {"search", false, "2.2",
     R"(<circle cx="10.5" cy="10.5" r="6.5"/><path d="M15.5 15.5L20.5 20.5"/>)"},
    {"close", false, "2.2", R"(<path d="M6.5 6.5L17.5 17.5M17.5 6.5L6.5 17.5"/>)"},
    {"star", false, "2",
     R"(<path d="M12 3.4l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.7 1-5.8-4.3-4.1 5.9-.8z"/>)"},
    {"star-filled", true, "2",
     R"(<path d="M12 3.4l2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.7 1-5.8-4.3-4.1 5.9-.8z"/>)"},
    {"eye-off", false, "2",
     R"(<path d="M3.5 3.5l17 17"/><path d="M10.3 5.2A9.6 9.6 0 0 1 12 5c5 0 8.6 4.4 9.5 7a12 12 0 0 1-2.7 3.9"/><path d="M6.6 6.7C4.5 8 3.1 10.1 2.5 12c.9 2.6 4.5 7 9.5 7 1.7 0 3.2-.5 4.5-1.2"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/>)"},
    {"phone", false, "2",
     R"(<path d="M5.2 3.8h3.1l1.7 4.3-2.2 1.4a11.5 11.5 0 0 0 6.7 6.7l1.4-2.2 4.3 1.7v3.1a1.7 1.7 0 0 1-1.8 1.7A16.6 16.6 0 0 1 3.5 5.6a1.7 1.7 0 0 1 1.7-1.8z"/>)"},
    {"users", false, "2",
     R"(<circle cx="9" cy="8" r="3.5"/><path d="M2.5 19.5c.6-3.3 3.2-5.5 6.5-5.5s5.9 2.2 6.5 5.5"/><path d="M15.5 4.8a3.4 3.4 0 0 1 0 6.4M18 14.2c1.9.8 3.2 2.7 3.5 5.3"/>)"},
    {"clock", false, "2", R"(<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>)"},
    {"voicemail", false, "2",
     R"(<circle cx="6.5" cy="12.5" r="3.5"/><circle cx="17.5" cy="12.5" r="3.5"/><path d="M6.5 16h11"/>)"},
    {"more", true, "0",
     R"(<circle cx="5.5" cy="12" r="1.8"/><circle cx="12" cy="12" r="1.8"/><circle cx="18.5" cy="12" r="1.8"/>)"},
    {"caption-minimize", false, "1.4", R"(<path d="M5 12.5h14"/>)"},
    {"caption-maximize", false, "1.4", R"(<rect x="5.5" y="5.5" width="13" height="13" rx="1"/>)"},
    {"caption-restore", false, "1.4",
     R"(<rect x="5.5" y="8.5" width="10" height="10" rx="1"/><path d="M8.5 8.5V6.5a1 1 0 0 1 1-1h8a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1h-2"/>)"},
    {"caption-close", false, "1.4", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
};

const Glyph* glyphOf(const QString& name) {
  const QByteArray key = name.toLatin1();
  for (const Glyph& glyph : kGlyphs)
    if (std::strcmp(glyph.name, key.constData()) == 0) return &glyph;
  return nullptr;
}

}  // namespace

SpIcon::SpIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(size_, size_);
}

SpIcon::~SpIcon() = default;

bool SpIcon::known(const QString& name) {
  return glyphOf(name) != nullptr;
}

QByteArray SpIcon::svgOf(const QString& name, const QColor& color) {
  const Glyph* glyph = glyphOf(name);
  if (!glyph) return {};
  const QByteArray rgb = color.name(QColor::HexRgb).toLatin1();
  QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" ";
  svg += glyph->filled ? "fill=\"" + rgb + "\" " : QByteArray("fill=\"none\" ");
  svg += "stroke=\"" + rgb + "\" stroke-width=\"" + glyph->strokeWidth +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";
  svg += glyph->body;
  svg += "</svg>";
  return svg;
}

void SpIcon::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  rebuild();
  Q_EMIT nameChanged();
}

void SpIcon::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  rebuild();
  Q_EMIT colorChanged();
}

void SpIcon::setSize(qreal size) {
  if (qFuzzyCompare(size, size_)) return;
  size_ = size;
  setImplicitSize(size, size);
  Q_EMIT sizeChanged();
}

void SpIcon::rebuild() {
  const QByteArray svg = svgOf(name_, color_);
  renderer_ = svg.isEmpty() ? nullptr : std::make_unique<QSvgRenderer>(svg);
  update();
}

void SpIcon::paint(QPainter* painter) {
  if (!renderer_ || !renderer_->isValid()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  // The colour's alpha applies to the whole glyph, so overlapping strokes do not darken.
  painter->setOpacity(color_.alphaF());
  const qreal side = qMin(width(), height());
  renderer_->render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

}  // namespace quillmarsh
