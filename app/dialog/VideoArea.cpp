#include "VideoArea.h"

#include <QPainter>

#include "FilmIndex.h"

namespace avi2zeb::ui {

VideoArea::VideoArea(QWidget* parent) : QWidget(parent) {
  setFixedSize(kDisplayWidth, kDisplayHeight);
  setAttribute(Qt::WA_OpaquePaintEvent);
  image_ = QImage(kDisplayWidth, kDisplayHeight, QImage::Format_BGR888);
  image_.fill(QColor(180, 180, 180));
}

void VideoArea::show(const cv::Mat& picture) {
  if (picture.type() != CV_8UC3 || picture.cols != image_.width() ||
      picture.rows != image_.height())
    return;
  for (int y = 0; y < picture.rows; ++y)
    std::memcpy(image_.scanLine(y), picture.ptr(y), static_cast<size_t>(picture.cols) * 3);
  update();
}

void VideoArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(rect(), image_);
}

}  // namespace avi2zeb::ui
