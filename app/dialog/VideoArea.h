// The 320 x 240 picture of the worker, painted as large as the area allows
// in the shape of the video it shows, with bars beside or above and below
// it (1:1 at the default size for a 4:3 video; in device-independent pixels,
// scaled with the screen on high-DPI displays).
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
  // The shape (width / height) the picture is shown in; 4:3 unless set.
  void setAspect(double aspect);
  double aspect() const { return aspect_; }
  // Where the picture is painted inside the area.
  QRect pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  double aspect_ = 4.0 / 3.0;
};

}  // namespace avi2zeb::ui
