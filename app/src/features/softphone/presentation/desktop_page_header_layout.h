#pragma once
// Where the page header puts its title block and the header dialer, for the width available
// inside its padding: one line from 880 px (and while the width is not known yet), otherwise the
// dialer centred below the title, 12 px lower.
//
//   DesktopPageHeaderLayout { id: geometry; innerWidth: header.width - 64 }
//   Item { width: geometry.titleWidth }   // then geometry.dialerX / dialerTopGap

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace quillmarsh {

struct PageHeaderGeometry {
  static constexpr double kNarrowBelow = 880;
  static constexpr double kDialerWidth = 300;
  static constexpr double kGap = 32;
  static constexpr double kNarrowDialerGap = 12;
  static constexpr double kMinimumHeight = 72;

  bool narrow = false;
  // Unknown while the width is.
  std::optional<double> titleWidth{};
  // From the left of the inner area; unknown while the width is.
  std::optional<double> dialerX{};
  // Below the title block when narrow, 0 on its line.
  double dialerTopGap = 0;

  bool operator==(const PageHeaderGeometry&) const = default;
};

PageHeaderGeometry pageHeaderGeometry(std::optional<double> innerWidth);

class DesktopPageHeaderLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // A negative width is not known yet.
  Q_PROPERTY(double innerWidth READ innerWidth WRITE setInnerWidth NOTIFY innerWidthChanged)
  // The places the width gives; announced only when one of them moves.
  Q_PROPERTY(bool narrow READ narrow NOTIFY geometryChanged)
  Q_PROPERTY(double titleWidth READ titleWidth NOTIFY geometryChanged)
  Q_PROPERTY(double dialerX READ dialerX NOTIFY geometryChanged)
  Q_PROPERTY(double dialerTopGap READ dialerTopGap NOTIFY geometryChanged)
  Q_PROPERTY(double dialerWidth READ dialerWidth CONSTANT)
  Q_PROPERTY(double minimumHeight READ minimumHeight CONSTANT)

 public:
  using QObject::QObject;

  double innerWidth() const { return innerWidth_; }
  void setInnerWidth(double width);
  bool narrow() const { return geometry_.narrow; }
  double titleWidth() const { return geometry_.titleWidth.value_or(0); }
  double dialerX() const { return geometry_.dialerX.value_or(0); }
  double dialerTopGap() const { return geometry_.dialerTopGap; }
  double dialerWidth() const { return PageHeaderGeometry::kDialerWidth; }
  double minimumHeight() const { return PageHeaderGeometry::kMinimumHeight; }

 Q_SIGNALS:
  void innerWidthChanged();
  void geometryChanged();

 private:
  double innerWidth_ = -1;
  PageHeaderGeometry geometry_ = pageHeaderGeometry(std::nullopt);
};

}  // namespace quillmarsh
