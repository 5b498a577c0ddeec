// The 320 x 240 picture of the worker, painted 1:1 (in device-independent
// pixels; scaled with the screen on high-DPI displays).
#pragma once

#include <QImage>
#include <QWidget>
#include <opencv2/core.hpp>

namespace avi2zeb::ui {

class VideoArea : public QWidget {
 public:
  explicit VideoArea(QWidget* parent);
  // Takes a copy of an 8-bit BGR picture (top row first) and repaints.
  void show(const cv::Mat& picture);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

}  // namespace avi2zeb::ui
