/*
 * Builds the dark and light palettes from constant tables and blends one palette into another. The
 * role list ties a field name to a member pointer, so the constructor, the blend and the two
 * listings walk the same list instead of naming fields themselves. A table holds its colours by
 * position alone, which makes the order of that list part of the data. Blending works on copies:
 * colours go channel by channel, shadows pair by pair, and the two palettes given stay untouched.
 */
#include "core/theme/sp_colors.h"

#include <QtGlobal>

#include <array>
#include <cmath>

namespace quillmarsh {
namespace {

// The 24 colour roles in table order.
struct Role {
  // The position in this list selects the table value, so moving a role means moving its value in
  // both tables too.
  const char* name;
  QColor SpColors::*field;
};
constexpr std::array<Role, 24> kRoles = {{
    {"canvas", &SpColors::canvas},
    {"backdrop", &SpColors::backdrop},
    {"surface", &SpColors::surface},
    {"surfaceAlt", &SpColors::surfaceAlt},
    {"surfaceStrong", &SpColors::surfaceStrong},
    {"textPrimary", &SpColors::textPrimary},
    {"textSecondary", &SpColors::textSecondary},
    {"textMuted", &SpColors::textMuted},
    {"border", &SpColors::border},
    {"borderStrong", &SpColors::borderStrong},
    {"accent", &SpColors::accent},
    {"accentStrong", &SpColors::accentStrong},
    {"accentSoft", &SpColors::accentSoft},
    {"onAccentSoft", &SpColors::onAccentSoft},
    {"onAccent", &SpColors::onAccent},
    {"danger", &SpColors::danger},
    {"dangerSoft", &SpColors::dangerSoft},
    {"onDangerSoft", &SpColors::onDangerSoft},
    {"success", &SpColors::success},
    {"successSoft", &SpColors::successSoft},
    {"onSuccessSoft", &SpColors::onSuccessSoft},
    {"warning", &SpColors::warning},
    {"warningSoft", &SpColors::warningSoft},
    {"onWarningSoft", &SpColors::onWarningSoft},
}};

int lerpChannel(int a, int b, qreal t) {
  // Rounds first, then clamps, so a t outside 0..1 cannot leave the byte range. The red of the two
  // canvas colours, 11 and 242, gives 11 + 231 * 0.5 = 126.5 at t 0.5, which rounds to 127.
  return qBound(0, int(std::lround(a + (b - a) * t)), 255);
}

qreal lerpReal(qreal a, qreal b, qreal t) {
  return a + (b - a) * t;
}

}  // namespace

struct SpColors::Table {
  // Matched by index with the role list. A value left out at the end would become 0, a fully
  // transparent black, without a compile error.
  std::array<QRgb, 24> colors;
  std::array<SpShadow, 2> shadows;
};

namespace {

SpShadow shadow(QRgb color, qreal x, qreal y, qreal blur) {
  // The colour is 0xAARRGGBB and fromRgba keeps its alpha: 0x66000000 is black at 102 of 255, or
  // 40 %. Spread is 0.
  return SpShadow{QColor::fromRgba(color), QPointF(x, y), blur, 0};
}

}  // namespace

QColor lerpColor(const QColor& a, const QColor& b, qreal t) {
  const QRgb from = a.rgba();
  const QRgb to = b.rgba();
  return QColor(lerpChannel(qRed(from), qRed(to), t), lerpChannel(qGreen(from), qGreen(to), t),
                lerpChannel(qBlue(from), qBlue(to), t), lerpChannel(qAlpha(from), qAlpha(to), t));
}

SpShadow SpShadow::lerp(const SpShadow& a, const SpShadow& b, qreal t) {
  // Blur is held at 0 or above in case t overshoots; offset and spread may be negative and are not
  // clamped.
  return SpShadow{
      lerpColor(a.color, b.color, t),
      QPointF(lerpReal(a.offset.x(), b.offset.x(), t), lerpReal(a.offset.y(), b.offset.y(), t)),
      qMax<qreal>(0, lerpReal(a.blurRadius, b.blurRadius, t)), lerpReal(a.spread, b.spread, t)};
}

SpShadow SpShadow::scaled(qreal factor) const {
  QColor faded = color;
  // At factor 0.5 an alpha of 102 becomes 51, and an offset of (0, 6) with blur 16 becomes (0, 3)
  // with blur 8.
  faded.setAlpha(qBound(0, int(std::lround(color.alpha() * factor)), 255));
  return SpShadow{faded, offset * factor, blurRadius * factor, spread * factor};
}

QList<SpShadow> lerpShadows(const QList<SpShadow>& a, const QList<SpShadow>& b, qreal t) {
  QList<SpShadow> result;
  // At most one of the two tail loops runs. With two shadows in a and one in b at t 0.25, the
  // first pair is blended and a's second shadow is scaled by 0.75.
  const qsizetype common = qMin(a.size(), b.size());
  for (qsizetype i = 0; i < common; ++i) result.append(SpShadow::lerp(a[i], b[i], t));
  for (qsizetype i = common; i < a.size(); ++i) result.append(a[i].scaled(1 - t));
  for (qsizetype i = common; i < b.size(); ++i) result.append(b[i].scaled(t));
  return result;
}

namespace {

const SpColors::Table kDarkTable{
    {0xFF0B1418, 0xFF0E1A1F, 0xFF162329, 0xFF1C2E37, 0xFF243842, 0xFFF4F8FA,
     0xFF9FB3BC, 0xFF6A828C, 0xFF243842, 0xFF314955, 0xFF2B96BD, 0xFF56B6D8,
     0xFF1B3A47, 0xFF9CD6E9, 0xFF04222C, 0xFFFF6542, 0xFF3A1C16, 0xFFFFB29F,
     0xFF68BC45, 0xFF1B2C13, 0xFF9FD984, 0xFFFFC600, 0xFF332700, 0xFFFFD84A},
    {shadow(0x66000000, 0, 1, 3), shadow(0x59000000, 0, 6, 16)}};

const SpColors::Table kLightTable{
    {0xFFF2F5F7, 0xFFE9EEF1, 0xFFFFFFFF, 0xFFF4F7F9, 0xFFE7EDF1, 0xFF0B1B22,
     0xFF56707A, 0xFF8FA3AC, 0xFFE0E7EB, 0xFFCFD9DE, 0xFF2B96BD, 0xFF1F7592,
     0xFFD8ECF3, 0xFF0E4A60, 0xFFFFFFFF, 0xFFFF6542, 0xFFFFE4DC, 0xFF8B2A14,
     0xFF68BC45, 0xFFE1F2D8, 0xFF2E5C18, 0xFFFFC600, 0xFFFFF2C2, 0xFF6E5400},
    {shadow(0x0A0B1B22, 0, 2, 8), shadow(0x140B1B22, 0, 12, 32)}};

}  // namespace

SpColors::SpColors() : SpColors(kDarkTable) {}

SpColors::SpColors(const Table& table) {
  // Pairs role i with table value i; the member pointer picks the field to write.
  for (std::size_t i = 0; i < kRoles.size(); ++i)
    this->*kRoles[i].field = QColor::fromRgba(table.colors[i]);
  softShadow = QList<SpShadow>(table.shadows.begin(), table.shadows.end());
}

const SpColors& SpColors::dark() {
  static const SpColors palette(kDarkTable);
  return palette;
}

const SpColors& SpColors::light() {
  static const SpColors palette(kLightTable);
  return palette;
}

SpColors SpColors::lerp(const SpColors* other, qreal t) const {
  if (!other) return *this;
  SpColors result = *this;
  for (const Role& role : kRoles)
    result.*role.field = lerpColor(this->*role.field, other->*role.field, t);
  result.softShadow = lerpShadows(softShadow, other->softShadow, t);
  return result;
}

QList<const char*> SpColors::roleNames() {
  QList<const char*> names;
  for (const Role& role : kRoles) names.append(role.name);
  return names;
}

// Uses the same order as roleNames(), so index i in both lists means the same role.
QList<QColor> SpColors::roles() const {
  QList<QColor> colors;
  for (const Role& role : kRoles) colors.append(this->*role.field);
  return colors;
}

}  // namespace quillmarsh
