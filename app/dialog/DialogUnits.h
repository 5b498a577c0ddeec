// Dialog units: the dialog's layout is given in units of a quarter of the
// font's average character width and an eighth of its height, so that it
// grows with the font (and with the screen's scaling, through the font).
#pragma once

#include <QFont>
#include <QRect>

namespace avi2zeb::ui {

class DialogUnits {
 public:
  // The base units of `font`: its average character width and its height in
  // pixels; never below those of the classic 8-point dialog font (6 x 13),
  // for which the 320 x 240 video area was laid out.
  explicit DialogUnits(const QFont& font);
  DialogUnits(int baseWidth, int baseHeight) : baseWidth_(baseWidth), baseHeight_(baseHeight) {}

  int x(int units) const { return (units * baseWidth_ + 2) / 4; }
  int y(int units) const { return (units * baseHeight_ + 4) / 8; }
  QRect rect(int left, int top, int width, int height) const {
    return QRect(x(left), y(top), x(left + width) - x(left), y(top + height) - y(top));
  }
  int baseWidth() const { return baseWidth_; }
  int baseHeight() const { return baseHeight_; }

 private:
  int baseWidth_;
  int baseHeight_;
};

}  // namespace avi2zeb::ui
