#include "core/widgets/sp_icon.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

#include <cstring>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {
namespace {

// Where the build puts Lucide's files (CMake: the "widget_icons" resources).
constexpr char kIconFolder[] = ":/quillmarsh/icons/lucide/";

struct Glyph {
  const char* name;
  const char* file;  // Lucide's name, without ".svg"
  bool filled;
  // Lucide draws with 2 units in 24; the caption buttons stay hairline as the system's own are.
  const char* strokeWidth;
};

// Every file named here is one that scripts/setup extracts (its LUCIDE_ICONS).
constexpr Glyph kGlyphs[] = {
    {"search", "search", false, nullptr},
    {"close", "x", false, nullptr},
    {"star", "star", false, nullptr},
    {"star-filled", "star", true, nullptr},
    {"eye-off", "eye-off", false, nullptr},
    {"phone", "phone", false, nullptr},
    {"users", "users", false, nullptr},
    {"clock", "clock", false, nullptr},
    {"voicemail", "voicemail", false, nullptr},
    {"more", "ellipsis", false, nullptr},
    {"dial-pad", "grid-3x3", false, nullptr},
    {"person", "user", false, nullptr},
    {"gear", "settings", false, nullptr},
    {"hash", "hash", false, nullptr},
    {"help", "circle-help", false, nullptr},
    {"open-in-new", "external-link", false, nullptr},
    {"log-out", "log-out", false, nullptr},
    {"arrow-left", "arrow-left", false, nullptr},
    {"arrow-right", "arrow-right", false, nullptr},
    {"arrow-up-right", "arrow-up-right", false, nullptr},
    {"arrow-down-left", "arrow-down-left", false, nullptr},
    {"sync", "refresh-cw", false, nullptr},
    {"error", "circle-alert", false, nullptr},
    // The signed-in window's menu arrows.
    {"chevron-up", "chevron-up", false, nullptr},
    {"chevron-down", "chevron-down", false, nullptr},
    {"caption-minimize", "minus", false, "1.4"},
    {"caption-maximize", "square", false, "1.4"},
    {"caption-restore", "copy", false, "1.4"},
    {"caption-close", "x", false, "1.4"},
    // The sign-in screen: the check box's mark, the password's eye, the recovery results.
    {"check", "check", false, nullptr},
    {"eye", "eye", false, nullptr},
    {"mail-check", "mail-check", false, nullptr},
    {"user-search", "user-search", false, nullptr},
    // The voicemail player and its message actions, and the feature codes cards.
    {"play", "play", true, nullptr},
    {"pause", "pause", true, nullptr},
    {"hourglass", "hourglass", false, nullptr},
    {"refresh", "rotate-cw", false, nullptr},
    {"trash", "trash-2", false, nullptr},
    {"restore", "undo-2", false, nullptr},
    {"mark-read", "mail-check", false, nullptr},
    {"mark-unread", "mail-dot", false, nullptr},
    {"headset", "headset", false, nullptr},
    {"call-forward", "shuffle", false, nullptr},
    {"desktop", "monitor", false, nullptr},
    {"keyboard", "keyboard", false, nullptr},
    {"parking", "square-parking", false, nullptr},
    // The transfer picker: its mode tiles, the consult call's controls (the completion's check is the sign-in screen's).
    {"conversation", "messages-square", false, nullptr},
    {"chevron-right", "chevron-right", false, nullptr},
    {"phone-in-talk", "phone-call", false, nullptr},
    {"call-end", "phone-off", false, nullptr},
    {"swap", "arrow-left-right", false, nullptr},
    // The phone-link banner (the start-up screen's tile is the transfer picker's "phone-in-talk").
    {"phone-forwarded", "phone-forwarded", false, nullptr},
    // The call log: its filter segments and page buttons (the rejected segment is "call-end").
    {"call-received", "phone-incoming", false, nullptr},
    {"call-made", "phone-outgoing", false, nullptr},
    {"call-missed", "phone-missed", false, nullptr},
    {"chevron-left", "chevron-left", false, nullptr},
    // The conference panel and the call cards: the microphone, merging, adding a caller.
    {"mic", "mic", false, nullptr},
    {"mic-off", "mic-off", false, nullptr},
    {"merge", "merge", false, nullptr},
    {"user-plus", "user-plus", false, nullptr},
    // the idle dialer, the dial pad and its in-call action row
    {"delete", "delete", false, nullptr},
    {"history", "history", false, nullptr},
    {"cloud", "cloud", false, nullptr},
    {"plus", "plus", false, nullptr},
    // the settings screen and its troubleshooting panel
    {"windows-logo", "layout-grid", false, nullptr},
    {"sun", "sun", false, nullptr},
    {"moon", "moon", false, nullptr},
    {"account-circle", "circle-user", false, nullptr},
    {"palette", "palette", false, nullptr},
    {"bug-report", "bug", false, nullptr},
    {"copy", "copy", false, nullptr},
    {"download", "download", false, nullptr},
    {"check-circle", "circle-check", false, nullptr},
    {"upload", "upload", false, nullptr},  // the profile photo's choose button
    // The contacts section: its two sources and a card's menu of numbers.
    {"business", "building-2", false, nullptr},
    {"expand-more", "chevron-down", false, nullptr},
};

const Glyph* glyphOf(const QString& name) {
  const QByteArray key = name.toLatin1();
  for (const Glyph& glyph : kGlyphs)
    if (std::strcmp(glyph.name, key.constData()) == 0) return &glyph;
  return nullptr;
}

// A Lucide file as embedded, read once; empty when the build has no such file, which is said
// once per file so that a build without the glyphs does not flood the log.
QByteArray lucideFile(const char* file) {
  static QMutex mutex;
  static QHash<QByteArray, QByteArray> files;
  const QMutexLocker lock(&mutex);
  const auto found = files.constFind(file);
  if (found != files.constEnd()) return *found;
  QFile source(QString::fromLatin1(kIconFolder) + QString::fromLatin1(file) +
               QStringLiteral(".svg"));
  QByteArray contents;
  if (source.open(QIODevice::ReadOnly)) contents = source.readAll();
  if (contents.isEmpty()) {
    AppLog::instance().write(LogSeverity::warning, LogSource::app,
                             QStringLiteral("Glyph file is missing; the icon is not drawn"),
                             {.operation = QStringLiteral("sp_icon.load"),
                              .error = QString::fromLatin1(file) + QStringLiteral(".svg")});
  }
  files.insert(file, contents);
  return contents;
}

// Sets an attribute of the document's root element (Lucide's files carry fill, stroke and
// stroke-width there, and nowhere else).
void setRootAttribute(QByteArray& svg, const QByteArray& attribute, const QByteArray& value) {
  const qsizetype root = svg.indexOf("<svg");
  const qsizetype rootEnd = root < 0 ? -1 : svg.indexOf('>', root);
  if (rootEnd < 0) return;
  const QByteArray prefix = " " + attribute + "=\"";
  const qsizetype at = svg.indexOf(prefix, root);
  if (at >= 0 && at < rootEnd) {
    const qsizetype valueStart = at + prefix.size();
    const qsizetype valueEnd = svg.indexOf('"', valueStart);
    if (valueEnd > 0 && valueEnd < rootEnd) {
      svg.replace(valueStart, valueEnd - valueStart, value);
      return;
    }
  }
  svg.insert(root + 4, prefix + value + "\"");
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

QStringList SpIcon::names() {
  QStringList all;
  for (const Glyph& glyph : kGlyphs) all.append(QString::fromLatin1(glyph.name));
  return all;
}

QString SpIcon::fileOf(const QString& name) {
  const Glyph* glyph = glyphOf(name);
  return glyph ? QString::fromLatin1(glyph->file) + QStringLiteral(".svg") : QString();
}

QByteArray SpIcon::svgOf(const QString& name, const QColor& color) {
  const Glyph* glyph = glyphOf(name);
  if (!glyph) return {};
  QByteArray svg = lucideFile(glyph->file);
  if (svg.isEmpty()) return {};
  // Lucide strokes in the text colour; ours is given. The alpha is applied when painting.
  const QByteArray rgb = color.name(QColor::HexRgb).toLatin1();
  svg.replace("currentColor", rgb);
  setRootAttribute(svg, "stroke", rgb);
  setRootAttribute(svg, "stroke-linecap", "round");
  setRootAttribute(svg, "stroke-linejoin", "round");
  if (glyph->filled) setRootAttribute(svg, "fill", rgb);
  if (glyph->strokeWidth) setRootAttribute(svg, "stroke-width", glyph->strokeWidth);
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
