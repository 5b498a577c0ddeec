// The AVI_2_ZEB dialog: choosing the source video, adding it to the search
// tree, searching it, the results grid with navigation and side-by-side
// playback, saving and loading the data, the demo video and the log, over
// the indexer's session (IndexerCore), which does all the work.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "IndexerCore.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace avi2zeb::ui {

class ResultsGrid;
class VideoArea;

class IndexerDialog : public QDialog {
 public:
  struct Options {
    std::string dataFolder;  // where current.dat and demo.avi live
  };

  explicit IndexerDialog(Options options, QWidget* parent = nullptr);
  ~IndexerDialog() override;

  // "Choose video" with a path already picked (the command line, a drop).
  void chooseVideo(const QString& path);

  IndexerCore* core() { return core_.get(); }
  // The size the layout is given for; the window starts smaller only on a
  // screen too small for it.
  QSize defaultSize() const { return baseSize_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;  // Escape does not close the dialog
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildControls();
  QPushButton* button(const char* name, const char* text, QRect where);
  QGroupBox* group(const char* text, QRect where);
  // Makes `widget` follow the window's size from its default geometry:
  // moved and grown by these shares of the width and height the window has
  // beyond its default size.
  void anchor(QWidget* widget, double moveX, double growX, double moveY, double growY);
  void showAspect();

  // Handlers of the controls.
  void onChooseVideo();
  void onAddVideo();
  void onAddFolder();
  void onCancel();
  // Removes film `number` after asking; 0: the film of the selected cells.
  void onRemoveFilm(int number);
  // The "Cancel" buttons show beside the bar of a running add or search.
  void showCancel();
  // Shows the source video's path (and how many more are chosen).
  void showSource();
  void onStartSearching();
  void onClear();
  void onSave();
  void onLoad();
  void onPrevious();
  void onPlay();
  void onNext();
  void onFilmPicked(int r);
  void onDemoVideo(bool checked);

  // The timers.
  void repaintVideo();
  void tick();

  // The silent load of current.dat, due at the first tick; anything the user
  // asks for before it waits for it.
  void firstLoadIfPending();
  void refreshGrid();
  void logRanges();
  void refreshNavigation();
  void showOutcome(ShowOutcome outcome, const std::string& triedPath);
  void log(const std::string& line);
  int message(const QString& text, const char* caption, QMessageBox::Icon icon,
              QMessageBox::StandardButtons buttons = QMessageBox::Ok,
              QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
  // Runs a save or load while the bar under "Search tree" shows its
  // progress; the dialog keeps repainting meanwhile.
  IndexerCore::ProgressSink transferProgress();
  // While the core waits for work on another thread: paints and lets the
  // timers run, without acting on the user's input.
  void stayLive();
  void beginTransfer();
  void endTransfer();

  Options options_;
  std::unique_ptr<IndexerCore> core_;

  VideoArea* video_ = nullptr;
  ResultsGrid* grid_ = nullptr;
  QLabel* sourcePath_ = nullptr;
  QLabel* intersection_ = nullptr;
  QPushButton *choose_ = nullptr, *add_ = nullptr, *save_ = nullptr, *load_ = nullptr,
              *clear_ = nullptr, *search_ = nullptr, *previous_ = nullptr, *play_ = nullptr,
              *next_ = nullptr;
  QProgressBar *addProgress_ = nullptr, *searchProgress_ = nullptr;
  QPushButton *cancelAdd_ = nullptr, *cancelSearch_ = nullptr;
  QCheckBox* demo_ = nullptr;
  QListWidget* log_ = nullptr;

  struct Anchor {
    QWidget* widget;
    QRect base;
    double moveX, growX, moveY, growY;
  };
  std::vector<Anchor> anchors_;
  QSize baseSize_;          // the default size of the window
  int baseTitleWidth_ = 0;  // and of the grid's title column

  QTimer repaintTimer_;
  QTimer tickTimer_;
  bool firstLoadPending_ = true;
  bool searchRun_ = false;  // the run last started is a search
  QStringList chosenMore_;  // chosen with the source, added with it
  bool transferring_ = false;
  bool closing_ = false;
  // current.dat was there at start but could not be read.
};

}  // namespace avi2zeb::ui
