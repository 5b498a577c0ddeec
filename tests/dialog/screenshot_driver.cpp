// Drives AVI_2_ZEB's dialog through a real session on the opencv-doc clips
// and saves what the screen shows at each step as PNG files:
//   1-idle      the dialog at start, without data
//   2-adding    Megamind.avi being added to the search tree
//   3-finished  the box at the end of the first run
//   4-searching Megamind_bugy.avi being searched, with the recognition overlay
//   5-results   the grid with the shares after the search
//   6-playback  the matched moments of Megamind.avi played side by side
// Run it on an X server (tools/screenshots.sh starts Xvfb for it).
#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <cstdio>
#include <filesystem>

#include "DialogTestSupport.h"
#include "IndexerDialog.h"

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

  answerer.answer(QMessageBox::Yes);
  dialog.close();
  std::filesystem::remove_all(data);
  return ok ? 0 : 2;
}
