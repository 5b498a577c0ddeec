/*
 * Test helpers that run the Qt event loop while waiting, and that answer modal windows from a
 * timer. ModalAnswerer polls every 5 ms for the active modal widget. A visible message box is
 * recorded, handed to the optional hook, then clicked with the next queued button, or else Ok or
 * Yes. A visible file dialog gets the next queued path, or is rejected when none is queued.
 * Answers happen only while events are processed, such as inside a modal exec or waitUntil.
 */
#include "DialogTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QPushButton>
#include <thread>

namespace dialogtest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Each pass handles events for at most 20 ms, then sleeps briefly to avoid a busy spin.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // The limit is doubled so waitUntil's own deadline cannot end the pump early.
  waitUntil([&] { return std::chrono::steady_clock::now() > until; }, time * 2);
}

ModalAnswerer::ModalAnswerer() {
  QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
  timer_.start(5);
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

bool ModalAnswerer::sawText(const QString& text) const {
  for (const Shown& s : shown_)
    if (s.text == text) return true;
  return false;
}

bool ModalAnswerer::waitForBoxes(size_t count, std::chrono::milliseconds limit) {
  return waitUntil([&] { return shown_.size() >= count; }, limit);
}

void ModalAnswerer::poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return;
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    if (!box->isVisible()) return;
    Shown s;
    s.caption = box->windowTitle();
    s.text = box->text();
    s.icon = box->icon();
    s.buttons = box->standardButtons();
    if (box->defaultButton()) s.defaultButton = box->standardButton(box->defaultButton());
    shown_.push_back(s);
    if (beforeAnswer_) beforeAnswer_(box);
    // Stays NoButton when nothing is queued and the box has neither Ok nor Yes, so no button is
    // clicked.
    QMessageBox::StandardButton choice = QMessageBox::NoButton;
    if (!buttons_.empty()) {
      choice = buttons_.front();
      buttons_.pop_front();
    } else if (s.buttons & QMessageBox::Ok) {
      choice = QMessageBox::Ok;
    } else if (s.buttons & QMessageBox::Yes) {
      choice = QMessageBox::Yes;
    }
    if (QAbstractButton* b = box->button(choice)) b->click();
    return;
  }
  if (auto* files = qobject_cast<QFileDialog*>(modal)) {
    if (!files->isVisible()) return;
    ++fileDialogs_;
    if (paths_.empty()) {
      files->reject();
      return;
    }
    files->selectFile(paths_.front());
    paths_.pop_front();
    static_cast<QDialog*>(files)->accept();
  }
}

}  // namespace dialogtest
