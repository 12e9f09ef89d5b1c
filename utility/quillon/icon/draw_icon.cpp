// Draws the application icon: a four-by-four pad grid on a module body, a few pads lit as if a
// pattern were playing. Runs at build time; the PNG it writes is compiled into the program.

#include <cstdio>
#include <cstdlib>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>

namespace {

constexpr int kSize = 1024;
constexpr int kGrid = 4;

struct Lit {
  int row, col;
  QColor core, rim;
  bool hit;  // the pad being struck right now gets a halo
};

const QColor kOrange(0xff, 0x9a, 0x3c), kOrangeRim(0xd9, 0x4f, 0x1e);
const QColor kTeal(0x4f, 0xe0, 0xcf), kTealRim(0x16, 0x8f, 0x86);

const Lit kLit[] = {
    {0, 1, kOrange, kOrangeRim, false}, {1, 3, kTeal, kTealRim, false},     {2, 0, kTeal, kTealRim, false},
    {2, 2, kOrange, kOrangeRim, true},  {3, 1, kOrange, kOrangeRim, false},
};

const Lit* litAt(int row, int col) {
  for (const Lit& l : kLit) {
    if (l.row == row && l.col == col) return &l;
  }
  return nullptr;
}

void drawPad(QPainter& p, const QRectF& r, const Lit* lit) {
  const qreal radius = r.width() * 0.17;
  // A dark lip under every pad, so they read as raised rubber.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x0c, 0x0f, 0x13));
  p.drawRoundedRect(r.translated(0, 10), radius, radius);

  if (lit) {
    QRadialGradient glow(r.center(), r.width() * 0.72);
    glow.setColorAt(0.0, lit->core.lighter(135));
    glow.setColorAt(0.55, lit->core);
    glow.setColorAt(1.0, lit->rim);
    p.setBrush(glow);
  } else {
    QLinearGradient face(r.topLeft(), r.bottomLeft());
    face.setColorAt(0.0, QColor(0x55, 0x5f, 0x6d));
    face.setColorAt(1.0, QColor(0x3a, 0x42, 0x4e));
    p.setBrush(face);
  }
  p.drawRoundedRect(r, radius, radius);

  // Top sheen.
  QRectF sheen = r.adjusted(r.width() * 0.08, r.height() * 0.06, -r.width() * 0.08, -r.height() * 0.55);
  QLinearGradient shine(sheen.topLeft(), sheen.bottomLeft());
  shine.setColorAt(0.0, QColor(255, 255, 255, lit ? 90 : 40));
  shine.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.setBrush(shine);
  p.drawRoundedRect(sheen, radius * 0.7, radius * 0.7);
}

QImage drawIcon() {
  // Painted in 32-bit, stored as plain RGB: the icon has no transparency.
  QImage img(kSize, kSize, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);

  QLinearGradient back(0, 0, 0, kSize);
  back.setColorAt(0.0, QColor(0x22, 0x29, 0x33));
  back.setColorAt(1.0, QColor(0x10, 0x13, 0x18));
  p.fillRect(img.rect(), back);

  const QRectF body(72, 72, kSize - 144, kSize - 144);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x08, 0x0a, 0x0d));
  p.drawRoundedRect(body.translated(0, 18), 120, 120);
  QLinearGradient bodyFace(body.topLeft(), body.bottomLeft());
  bodyFace.setColorAt(0.0, QColor(0x34, 0x3c, 0x47));
  bodyFace.setColorAt(1.0, QColor(0x23, 0x29, 0x31));
  p.setBrush(bodyFace);
  p.setPen(QPen(QColor(0x4a, 0x54, 0x61), 6));
  p.drawRoundedRect(body, 120, 120);

  const qreal margin = 64, gap = 30;
  const QRectF grid = body.adjusted(margin, margin, -margin, -margin);
  const qreal pad = (grid.width() - gap * (kGrid - 1)) / kGrid;

  // Halo of the struck pad first, so the neighbouring pads sit over it.
  for (const Lit& l : kLit) {
    if (!l.hit) continue;
    QPointF c(grid.left() + l.col * (pad + gap) + pad / 2, grid.top() + l.row * (pad + gap) + pad / 2);
    QRadialGradient halo(c, pad * 1.15);
    QColor inner = l.core;
    inner.setAlpha(150);
    QColor outer = l.core;
    outer.setAlpha(0);
    halo.setColorAt(0.0, inner);
    halo.setColorAt(1.0, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(c, pad * 1.15, pad * 1.15);
  }

  for (int row = 0; row < kGrid; ++row) {
    for (int col = 0; col < kGrid; ++col) {
      QRectF r(grid.left() + col * (pad + gap), grid.top() + row * (pad + gap), pad, pad);
      drawPad(p, r, litAt(row, col));
    }
  }
  p.end();
  return img.convertToFormat(QImage::Format_RGB888);
}

}  // namespace

// OUT.png alone: the program's 1024 px icon. With SIZE: the same picture scaled down for the
// desktop's icon theme, each size from the full drawing so that none is scaled twice.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png [SIZE]\n", argv[0]);
    return 2;
  }
  QImage icon = drawIcon();
  if (argc == 3) {
    char* end = nullptr;
    long size = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || size < 1 || size > kSize) {
      std::fprintf(stderr, "SIZE must be 1 to %d\n", kSize);
      return 2;
    }
    icon = icon.scaled(int(size), int(size), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
