#include "DialogUnits.h"

#include <QFontMetrics>
#include <algorithm>

namespace avi2zeb::ui {

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average width of the 52 Latin letters, rounded, as dialog templates
  // measure it.
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  baseWidth_ = std::max(6, (letters / 26 + 1) / 2);
  baseHeight_ = std::max(13, metrics.height());
}

}  // namespace avi2zeb::ui
