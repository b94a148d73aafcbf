/*
 * Gives the application a dark Fusion look and draws its icon in code. ApplyCarbonStyle installs
 * the style, then the palette, and sets gCarbon last, so the flag is true only once both are in
 * place. The list-box colour is read from the current palette, so it follows whichever look is
 * active.
 */
#include "widgets/Styles.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>

namespace {

bool gCarbon = false;

}  // namespace

bool ApplyCarbonStyle(QApplication& app) {
  QStyle* fusion = QStyleFactory::create("Fusion");
  // Returns before anything is changed: the application keeps its style and gCarbon stays false.
  if (fusion == nullptr) return false;
  app.setStyle(fusion);
  QPalette p;
  const QColor window(0x2b, 0x2d, 0x30), base(0x1f, 0x21, 0x23), text(0xdc, 0xde, 0xe0);
  const QColor highlight(0x3d, 0x7e, 0xc9), disabled(0x7a, 0x7d, 0x80);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x36, 0x38, 0x3c));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, QColor(0x45, 0x48, 0x4c));
  p.setColor(QPalette::Midlight, QColor(0x3a, 0x3c, 0x40));
  p.setColor(QPalette::Mid, QColor(0x25, 0x27, 0x29));
  p.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1b));
  p.setColor(QPalette::Shadow, Qt::black);
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x6c, 0xb4, 0xff));
  p.setColor(QPalette::LinkVisited, QColor(0xa9, 0x8b, 0xf0));
  // setColor without a group sets the role in every group, so the disabled shade has to come after
  // the calls above, which would overwrite it.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabled);
  app.setPalette(p);
  gCarbon = true;
  return true;
}

bool CarbonStyleActive() { return gCarbon; }

QColor StyleListBoxColor() { return QApplication::palette().color(QPalette::Base); }

QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    // The half-pixel inset keeps the smoothed edge inside the pixmap: size 16 spans 0.5 to 15.5,
    // with a corner radius of 3.2.
    frame.addRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), size * 0.2, size * 0.2);
    QLinearGradient gradient(0, 0, 0, size);
    gradient.setColorAt(0, QColor(0x3d, 0x7e, 0xc9));
    gradient.setColorAt(1, QColor(0x1d, 0x4e, 0x89));
    painter.fillPath(frame, gradient);
    // A reading's trace across the tile.
    QPen pen(Qt::white, qMax(1.5, size / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The pen is a twelfth of the size but at least 1.5: size 16 gives 1.33, raised to 1.5; size
    // 48 gives 4.
    painter.setPen(pen);
    const double s = size;
    const QPointF trace[] = {{s * 0.15, s * 0.62}, {s * 0.35, s * 0.62}, {s * 0.45, s * 0.3},
                             {s * 0.58, s * 0.75}, {s * 0.68, s * 0.5},  {s * 0.85, s * 0.5}};
    painter.drawPolyline(trace, static_cast<int>(std::size(trace)));
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}
