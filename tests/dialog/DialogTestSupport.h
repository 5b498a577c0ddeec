// Helpers of the dialog's tests: a QApplication on Qt's offscreen platform,
// waiting while the event loop runs, and an answerer of the modal boxes and
// file dialogs the dialog opens.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace dialogtest {

// Runs the event loop until `done` holds or the time runs out; returns done().
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(120));
// Runs the event loop for a while.
void pump(std::chrono::milliseconds time);

// One message box the dialog showed.
struct Shown {
  QString caption;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  QMessageBox::StandardButtons buttons;
};

// Watches for modal message boxes and file dialogs while it lives. A message
// box is recorded and answered with the next scripted button (Ok, Yes or the
// only button when nothing is scripted); a file dialog gets the next
// scripted path (or is cancelled when none is left).
class ModalAnswerer {
 public:
  ModalAnswerer();
  ~ModalAnswerer();
  void answer(QMessageBox::StandardButton button) { buttons_.push_back(button); }
  void pick(const QString& path) { paths_.push_back(path); }
  const std::vector<Shown>& shown() const { return shown_; }
  bool sawText(const QString& text) const;
  // Waits until `count` boxes in all have been shown.
  bool waitForBoxes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(120));
  int fileDialogs() const { return fileDialogs_; }
  // Called with each message box before it is answered.
  void beforeAnswer(std::function<void(QMessageBox*)> seen) { beforeAnswer_ = std::move(seen); }

 private:
  void poll();
  QTimer timer_;
  std::deque<QMessageBox::StandardButton> buttons_;
  std::deque<QString> paths_;
  std::vector<Shown> shown_;
  int fileDialogs_ = 0;
  std::function<void(QMessageBox*)> beforeAnswer_;
};

}  // namespace dialogtest
