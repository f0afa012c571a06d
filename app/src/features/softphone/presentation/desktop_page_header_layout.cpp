/*
 * Works out the header's places from one width and announces them to QML only when they differ
 * from the last ones, so most steps of a resize within the narrow range still move the dialer.
 */
#include "features/softphone/presentation/desktop_page_header_layout.h"

#include <algorithm>

namespace quillmarsh {

PageHeaderGeometry pageHeaderGeometry(std::optional<double> innerWidth) {
  PageHeaderGeometry geometry;
  if (!innerWidth) return geometry;
  const double w = std::max(0.0, *innerWidth);
  geometry.narrow = w < PageHeaderGeometry::kNarrowBelow;
  if (geometry.narrow) {
    // At 800 the title takes 800 and the dialer starts at (800 - 300) / 2 = 250.
    geometry.titleWidth = w;
    geometry.dialerX = (w - PageHeaderGeometry::kDialerWidth) / 2;
    geometry.dialerTopGap = PageHeaderGeometry::kNarrowDialerGap;
  } else {
    // At 1000 the title gets 1000 - 300 - 32 = 668 and the dialer starts at 700.
    geometry.titleWidth = w - PageHeaderGeometry::kDialerWidth - PageHeaderGeometry::kGap;
    geometry.dialerX = *geometry.titleWidth + PageHeaderGeometry::kGap;
  }
  return geometry;
}

void DesktopPageHeaderLayout::setInnerWidth(double width) {
  if (width == innerWidth_) return;
  innerWidth_ = width;
  const PageHeaderGeometry next =
      pageHeaderGeometry(width < 0 ? std::nullopt : std::optional<double>(width));
  Q_EMIT innerWidthChanged();
  if (next == geometry_) return;
  geometry_ = next;
  Q_EMIT geometryChanged();
}

}  // namespace quillmarsh
