/*
 * Holds a BGR image of the display size that `show` fills row by row. `pictureRect` fits the
 * current aspect inside the widget, and `paintEvent` fills the rest with black bars and scales the
 * image into that rectangle.
 */
#include "VideoArea.h"

#include <QPainter>
#include <cmath>

#include "FilmIndex.h"

namespace avi2zeb::ui {

namespace {
const QColor kBars(0, 0, 0);
}  // namespace

VideoArea::VideoArea(QWidget* parent) : QWidget(parent) {
  resize(kDisplayWidth, kDisplayHeight);
  // `paintEvent` covers every pixel, with bars or picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // BGR byte order matches OpenCV's, so rows copy without conversion.
  image_ = QImage(kDisplayWidth, kDisplayHeight, QImage::Format_BGR888);
  image_.fill(QColor(180, 180, 180));
}

void VideoArea::show(const cv::Mat& picture) {
  // A picture of another type or size is ignored and the last image stays.
  if (picture.type() != CV_8UC3 || picture.cols != image_.width() ||
      picture.rows != image_.height())
    return;
  for (int y = 0; y < picture.rows; ++y)
    std::memcpy(image_.scanLine(y), picture.ptr(y), static_cast<size_t>(picture.cols) * 3);
  update();
}

void VideoArea::setAspect(double aspect) {
  // NaN or an out-of-range value falls back to 4:3.
  if (!(aspect > 0.1 && aspect < 10.0)) aspect = 4.0 / 3.0;
  if (aspect == aspect_) return;
  aspect_ = aspect;
  update();
}

QRect VideoArea::pictureRect() const {
  const QRect area = rect();
  // A 400 x 240 area at 4:3 first tries a height of 300, which is too tall, so the picture is 320
  // x 240 with 40-pixel bars on each side.
  QSize size(area.width(), static_cast<int>(std::lround(area.width() / aspect_)));
  if (size.height() > area.height())
    size = QSize(static_cast<int>(std::lround(area.height() * aspect_)), area.height());
  QRect picture(QPoint(0, 0), size);
  picture.moveCenter(area.center());
  return picture;
}

void VideoArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect picture = pictureRect();
  if (picture != rect()) {
    const QRegion bars = QRegion(rect()) - QRegion(picture);
    for (const QRect& r : bars) painter.fillRect(r, kBars);
  }
  // Smoothing applies only when the image is scaled.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, picture.size() != image_.size());
  painter.drawImage(picture, image_);
}

}  // namespace avi2zeb::ui
