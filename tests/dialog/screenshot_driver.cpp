// Drives AVI_2_ZEB's dialog through a real session on the opencv-doc clips
// and saves what the screen shows at each step as PNG files:
//   1-idle      the dialog at start, without data
//   2-adding    Megamind.avi being added to the search tree
//   3-finished  the box at the end of the first run
//   4-searching Megamind_bugy.avi being searched, with the recognition overlay
//   5-results   the grid with the shares after the search
//   6-playback  the matched moments of Megamind.avi played side by side
//   7-sorted    the grid sorted by its "Intersection" column
// With "wide" after the folder it photographs the window instead at its
// first size and made larger, a 16:9 video (cut from Megamind.avi) being
// added:
//   wide-1-first   the window as it opens, on this screen
//   wide-2-resized the window made larger (smaller when it fills the screen)
// Run it on an X server (tools/screenshots.sh starts Xvfb for it).
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <cstdio>
#include <filesystem>

#include "DialogTestSupport.h"
#include "IndexerDialog.h"
#include "VideoEncoder.h"
#include "VideoSource.h"

using namespace avi2zeb;
using dialogtest::waitUntil;

namespace {

const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

bool shoot(const QString& folder, const QString& name) {
  QApplication::processEvents();
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  const QString path = folder + "/" + name + ".png";
  const bool saved = screen.save(path);
  std::printf("%s %s\n", saved ? "saved" : "COULD NOT SAVE", path.toUtf8().constData());
  return saved;
}

// A 16:9 video of Megamind.avi's pictures (their middle band).
std::string writeWideVideo(const QString& folder) {
  const std::string path = (folder + "/wide.avi").toStdString();
  VideoSource source;
  VideoEncoder encoder;
  if (!source.open(kSamples + "Megamind.avi")) return {};
  const int width = source.width() / 2 * 2;
  const int height = width * 9 / 16 / 2 * 2;
  if (!encoder.open(path, 25.0, cv::Size(width, height))) return {};
  cv::Mat frame;
  while (source.grab() && source.retrieve(frame)) {
    const int top = (frame.rows - height) / 2;
    encoder.write(frame(cv::Rect(0, top, width, height)).clone());
  }
  encoder.release();
  return path;
}

int shootWide(const QString& out, const std::string& data) {
  const std::string wide = writeWideVideo(out);
  if (wide.empty()) return 2;
  dialogtest::ModalAnswerer answerer;
  ui::IndexerDialog dialog({data});
  dialog.move(0, 0);
  dialog.show();
  dialogtest::pump(std::chrono::milliseconds(800));
  dialog.chooseVideo(QString::fromStdString(wide));
  dialog.findChild<QPushButton*>("addVideo")->click();
  const QProgressBar* progress = dialog.findChild<QProgressBar*>("addProgress");
  auto runTo = [&](double share) {
    return waitUntil([&] { return progress->value() > share * progress->maximum(); });
  };
  bool ok = runTo(0.2);
  ok &= shoot(out, "wide-1-first");
  const QSize room = dialog.screen()->availableGeometry().size() - QSize(16, 48);
  const QSize larger = (dialog.size() + QSize(360, 240)).boundedTo(room);
  dialog.resize(larger != dialog.size() ? larger : dialog.size() * 7 / 8);
  ok &= runTo(0.5);
  dialogtest::pump(std::chrono::milliseconds(200));
  ok &= shoot(out, "wide-2-resized");
  answerer.answer(QMessageBox::Yes);
  dialog.close();
  std::filesystem::remove_all(data);
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 1;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  const std::string data = (out + "/data").toStdString();
  std::filesystem::remove_all(data);
  if (argc > 2 && std::string(argv[2]) == "wide") return shootWide(out, data);

  dialogtest::ModalAnswerer answerer;
  bool finishedShot = false;
  answerer.beforeAnswer([&](QMessageBox*) {
    if (!finishedShot) finishedShot = shoot(out, "3-finished");
  });
  ui::IndexerDialog dialog({data});
  dialog.move(0, 0);
  dialog.show();
  IndexerCore& core = *dialog.core();
  auto click = [&](const char* name) { dialog.findChild<QPushButton*>(name)->click(); };
  // Waits until the dialog's progress bar shows the run past `share` of the
  // video (the picture is then one of a frame being processed).
  auto runTo = [&](const char* bar, double share) {
    const QProgressBar* progress = dialog.findChild<QProgressBar*>(bar);
    return waitUntil([&] {
      return progress->value() > share * progress->maximum() &&
             core.activity() != Activity::Finished;
    });
  };
  auto finish = [&] {
    const size_t n = answerer.shown().size();
    return answerer.waitForBoxes(n + 1, std::chrono::seconds(600));
  };
  bool ok = true;

  dialogtest::pump(std::chrono::milliseconds(800));
  ok &= shoot(out, "1-idle");

  dialog.chooseVideo(QString::fromStdString(kSamples + "Megamind.avi"));
  click("addVideo");
  ok &= runTo("addProgress", 0.3);
  ok &= shoot(out, "2-adding");
  ok &= finish();

  dialog.chooseVideo(QString::fromStdString(kSamples + "tree.avi"));
  click("addVideo");
  ok &= finish();

  dialog.chooseVideo(QString::fromStdString(kSamples + "Megamind_bugy.avi"));
  click("startSearching");
  ok &= runTo("searchProgress", 0.3);
  ok &= shoot(out, "4-searching");
  ok &= finish();
  dialogtest::pump(std::chrono::milliseconds(400));
  ok &= shoot(out, "5-results");

  click("next");
  dialogtest::pump(std::chrono::milliseconds(1500));
  ok &= shoot(out, "6-playback");

  auto* grid = dialog.findChild<QTableWidget*>("grid");
  QHeaderView* header = grid->horizontalHeader();
  const QPoint at(header->sectionViewportPosition(3) + header->sectionSize(3) / 2,
                  header->height() / 2);
  QMouseEvent press(QEvent::MouseButtonPress, at, header->viewport()->mapToGlobal(at),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, header->viewport()->mapToGlobal(at),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(header->viewport(), &press);
  QApplication::sendEvent(header->viewport(), &release);
  dialogtest::pump(std::chrono::milliseconds(400));
  ok &= shoot(out, "7-sorted");

  answerer.answer(QMessageBox::Yes);
  dialog.close();
  std::filesystem::remove_all(data);
  return ok ? 0 : 2;
}
