/*
 * Builds the program's main window. Controls are laid out in dialog units, anchored so they follow
 * resizes, and wired to handlers that call IndexerCore and report results in message boxes and the
 * log list. Long work runs inside the core. Two timers poll it: repaintVideo() shows the core's
 * picture every 40 ms, and tick() updates the bars, the Cancel buttons, the grid and the
 * navigation every 250 ms and reports finished runs. The data file is loaded by
 * firstLoadIfPending() before most user actions or on a tick. While transferring_ is set, a save
 * or load is pumping events with user input excluded, and the tick, chooseVideo and closing do
 * nothing.
 */
#include "IndexerDialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <utility>

#include "DialogUnits.h"
#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"
#include "ResultsGrid.h"
#include "VideoArea.h"
#include "VideoFiles.h"

namespace avi2zeb::ui {

namespace {

// The buffer holds the format plus the whole value, which is room enough for one %s. For example,
// a 20-character format and a 30-character path give 51 bytes.
QString withValue(const char* format, const std::string& value) {
  std::vector<char> buffer(std::strlen(format) + value.size() + 1);
  std::snprintf(buffer.data(), buffer.size(), format, value.c_str());
  return QString::fromUtf8(buffer.data());
}

// A bar's range: 0 to the source's length (an empty range would show a busy
// bar).
int barMaximum(int32_t lengthMs) { return std::max(lengthMs, 1); }

}  // namespace

IndexerDialog::IndexerDialog(Options options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
  setObjectName("IndexerDialog");
  setWindowTitle("AVI 2 ZEB v1.0");
  // A plain top-level window with minimize, maximize and close buttons, not a dialog frame.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setAcceptDrops(true);
  buildControls();
  // screen() may be null, and the size from buildControls is then kept.
  if (const QScreen* s = screen()) {
    // The default size, or less on a screen too small for it (with room for
    // the window's frame).
    const QSize room = s->availableGeometry().size() - QSize(16, 48);
    // Example: a 737 x 660 default on a 1366 x 700 available area gives a room of 1350 x 652, so
    // the window is 737 x 652. It is never smaller than the minimum size set in buildControls.
    resize(baseSize_.boundedTo(room).expandedTo(minimumSize()));
  }

  IndexerCore::Options coreOptions;
  coreOptions.dataFolder = options_.dataFolder;
  // The core reports through the dialog's log and calls stayLive() while it waits, so the picture
  // keeps repainting.
  coreOptions.log = [this](const std::string& line) { log(line); };
  coreOptions.waiting = [this] { stayLive(); };
  // Created after the controls, because its callbacks reach log_ and video_.
  core_ = std::make_unique<IndexerCore>(std::move(coreOptions));

  // Enter and Escape do nothing in the dialog; only the close request (with
  // its question) ends it.
  qApp->installEventFilter(this);

  connect(&repaintTimer_, &QTimer::timeout, this, &IndexerDialog::repaintVideo);
  connect(&tickTimer_, &QTimer::timeout, this, &IndexerDialog::tick);
  // 40 ms repaints give 25 pictures a second; 250 ms is the status poll.
  repaintTimer_.start(40);
  tickTimer_.start(250);
}

IndexerDialog::~IndexerDialog() {
  qApp->removeEventFilter(this);
  repaintTimer_.stop();
  tickTimer_.stop();
  core_.reset();  // the worker is joined before the dialog's widgets go
}

// ---------------------------------------------------------------- layout ---

QGroupBox* IndexerDialog::group(const char* text, QRect where) {
  // Lowered so the group's frame sits behind the controls placed over it.
  auto* box = new QGroupBox(text, this);
  box->setGeometry(where);
  box->lower();
  return box;
}

QPushButton* IndexerDialog::button(const char* name, const char* text, QRect where) {
  auto* b = new QPushButton(text, this);
  b->setObjectName(name);
  b->setGeometry(where);
  // Neither auto-default nor default, so Enter never clicks a button.
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

void IndexerDialog::anchor(QWidget* widget, double moveX, double growX, double moveY,
                           double growY) {
  // The widget's geometry at this moment is the base from which resizeEvent places it at every
  // size.
  anchors_.push_back({widget, widget->geometry(), moveX, growX, moveY, growY});
}

void IndexerDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The left column (the video area above the grid) takes what the window
  // has beyond its default width; the groups on the right keep their size
  // and move with the right edge. Height goes half to the video area, half
  // to the grid, and all to the log.
  const int dx = width() - baseSize_.width();
  // Example: the window is 120 px wider and 80 px taller than the default. The video area
  // (0,1,0,0.5) grows by 120 x 40. The grid (0,1,0.5,0.5) moves down 40 and grows by 120 x 40. The
  // log (1,0,0,1) moves right 120 and grows 80 taller.
  const int dy = height() - baseSize_.height();
  for (const Anchor& a : anchors_) {
    QRect r = a.base;
    r.translate(static_cast<int>(a.moveX * dx), static_cast<int>(a.moveY * dy));
    r.setWidth(std::max(0, a.base.width() + static_cast<int>(a.growX * dx)));
    // Clamped at 0, so a window below the default size never gives a negative size.
    r.setHeight(std::max(0, a.base.height() + static_cast<int>(a.growY * dy)));
    a.widget->setGeometry(r);
  }
  // The anchors have just reset the bars, so a running add or search gets its shortened bar and
  // its Cancel button back.
  showCancel();
  if (baseTitleWidth_ > 0)
    grid_->setColumnWidth(1, std::max(baseTitleWidth_ / 2, baseTitleWidth_ + dx));
}

void IndexerDialog::showCancel() {
  // core_ is null before the constructor creates it and after closing.
  const Activity a = core_ ? core_->activity() : Activity::Idle;
  // A running batch counts as adding even between two of its videos.
  const bool adding = a == Activity::Adding || (core_ && core_->batchRunning());
  const bool searching = a == Activity::Searching;
  const int dx = width() - baseSize_.width();
  for (auto [cancel, bar, on] : {std::tuple{cancelAdd_, addProgress_, adding},
                                 {cancelSearch_, searchProgress_, searching}}) {
    // The bar's place at this size, from its default place.
    QRect place = bar->geometry();
    // Only horizontal movement applies, because the bars are anchored with moveY 0 and no growth.
    for (const Anchor& an : anchors_)
      if (an.widget == bar) place = an.base.translated(static_cast<int>(an.moveX * dx), 0);
    // The bar ends 4 px before its Cancel button.
    if (on) place.setRight(cancel->geometry().left() - 4);
    // Geometry and visibility are set only when they change, since this runs on every tick.
    if (bar->geometry() != place) bar->setGeometry(place);
    if (cancel->isVisible() != on) cancel->setVisible(on);
  }
}

void IndexerDialog::onRemoveFilm(int number) {
  if (!core_) return;
  firstLoadIfPending();
  // 0 comes from the Delete key's action and means the grid's selected film.
  if (number == 0) number = grid_->selectedFilm();
  const std::string title = core_->filmTitle(number);
  // Nothing is done when no film is selected or the number has no title.
  if (number == 0 || title.empty()) return;
  char question[1024];
  std::snprintf(question, sizeof question, text::kRemoveQuestion, number, title.c_str());
  if (message(QString::fromUtf8(question), text::kRemoveCaption, QMessageBox::Warning,
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // The grid and buttons are refreshed whether or not the removal took place.
  const bool removed = core_->removeFilm(number);
  grid_->clearSelection();
  refreshGrid();
  refreshNavigation();
  if (!removed) {
    log(core_->refusal());
    log("");
    message(text::kIndexBusy, text::kRemoveCaption, QMessageBox::Warning);
    return;
  }
  char line[1024];
  std::snprintf(line, sizeof line, text::kRemoved, number, title.c_str());
  log(line);
  log("");
}

void IndexerDialog::onCancel() {
  if (!core_) return;
  const Activity a = core_->activity();
  // Captured before cancel(), so the log describes the run that was cancelled.
  const std::string source = core_->sourcePath();
  const int32_t at = core_->sourcePositionMs();
  // Nothing is logged or reset when cancel() returns false.
  if (!core_->cancel()) return;
  if (a == Activity::Searching) {
    log(withValue(text::kSearchCancelled, FormatPlayTime(static_cast<uint32_t>(at))).toStdString());
    log("");
    logRanges();
  } else {
    log(withValue(text::kAddCancelled, source).toStdString());
    log("");
  }
  addProgress_->setValue(0);
  searchProgress_->setValue(0);
  showCancel();
  refreshGrid();
  refreshNavigation();
}

void IndexerDialog::showAspect() {
  // Playback composes both videos, each in its own shape, into one 4:3
  // picture; otherwise the picture has the source's shape.
  const cv::Size size = core_ ? core_->sourceSize() : cv::Size();
  const bool playing = core_ && core_->activity() == Activity::Playing;
  // Examples: 640x480 gives 1.333 and 1920x1080 gives 1.778. A zero height falls back to 4:3.
  video_->setAspect(playing || size.height <= 0 ? 4.0 / 3.0
                                                : static_cast<double>(size.width) / size.height);
}

void IndexerDialog::buildControls() {
  const DialogUnits du(font());
  // With the smallest base units (6 x 13), 491 x 406 units gives (491*6+2)/4 = 737 by (406*13+4)/8
  // = 660 pixels.
  baseSize_ = QSize(du.x(491), du.y(406));
  setWindowIcon(QIcon(":/icons/avi2zeb-256.png"));

  QGroupBox* location = group("Location of source video ", du.rect(7, 7, 476, 30));
  choose_ = button("chooseVideo", "Choose video", du.rect(400, 16, 75, 13));
  sourcePath_ = new QLabel(this);
  sourcePath_->setObjectName("sourcePath");
  sourcePath_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  sourcePath_->setGeometry(du.rect(13, 17, 378, 12));

  group("Search tree", du.rect(230, 43, 253, 42));
  add_ = button("addVideo", "Add video to search tree", du.rect(236, 54, 117, 13));
  save_ = button("save", "Save", du.rect(358, 54, 41, 13));
  load_ = button("load", "Load", du.rect(404, 54, 41, 13));
  clear_ = button("clear", "Clear", du.rect(450, 54, 27, 13));
  addProgress_ = new QProgressBar(this);
  addProgress_->setObjectName("addProgress");
  addProgress_->setGeometry(du.rect(236, 72, 241, 8));
  addProgress_->setRange(0, 200);

  group("Searching intersection in video", du.rect(229, 92, 253, 42));
  search_ = button("startSearching", "Start the searching", du.rect(235, 103, 241, 13));
  searchProgress_ = new QProgressBar(this);
  searchProgress_->setObjectName("searchProgress");
  searchProgress_->setGeometry(du.rect(235, 121, 241, 8));
  searchProgress_->setRange(0, 100);
  for (QProgressBar* bar : {addProgress_, searchProgress_}) {
    bar->setTextVisible(false);
    bar->setValue(0);
  }
  // "Cancel" at the end of the bar of a running add or search; the bar
  // makes room for it only then.
  cancelAdd_ = button("cancelAdd", text::kCancel, QRect());
  cancelSearch_ = button("cancelSearch", text::kCancel, QRect());
  for (auto [cancel, bar] :
       {std::pair{cancelAdd_, addProgress_}, {cancelSearch_, searchProgress_}}) {
    const QRect b = bar->geometry();
    const int width = std::max(du.x(34), cancel->sizeHint().width());
    const int height = du.y(11);
    // Right-aligned with the bar's right edge and centred on its middle line. The button is at
    // least 34 units wide, or as wide as its text needs.
    cancel->setGeometry(b.right() - width + 1, b.center().y() - height / 2, width, height);
    cancel->setToolTip("Cancel (Esc)");
    cancel->hide();
    connect(cancel, &QPushButton::clicked, this, &IndexerDialog::onCancel);
  }

  group("Intersections navigation", du.rect(229, 140, 253, 52));
  previous_ = button("previous", "<< Previous", du.rect(235, 150, 76, 13));
  play_ = button("play", "Play", du.rect(317, 150, 76, 13));
  next_ = button("next", "Next >>", du.rect(399, 150, 76, 13));
  // The navigation buttons stay disabled until refreshNavigation() finds the core allows them.
  for (QPushButton* b : {previous_, play_, next_}) b->setEnabled(false);
  intersection_ = new QLabel(this);
  intersection_->setObjectName("intersection");
  intersection_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  intersection_->setAlignment(Qt::AlignCenter);
  intersection_->setGeometry(du.rect(236, 167, 240, 20));

  demo_ = new QCheckBox("Write demo video", this);
  demo_->setObjectName("writeDemo");
  {
    // The box is 7 units high between two groups; a taller check box keeps
    // its middle there.
    QRect where = du.rect(408, 194, 75, 7);
    const int height = std::max(where.height(), demo_->sizeHint().height());
    where.adjust(0, (where.height() - height) / 2, 0, 0);
    where.setHeight(height);
    where.setWidth(std::max(where.width(), demo_->sizeHint().width()));
    where.moveRight(std::min(where.right(), du.x(483)));
    demo_->setGeometry(where);
  }

  QGroupBox* statistics = group("Intersection statistics", du.rect(7, 200, 215, 199));
  QGroupBox* logGroup = group("Log window", du.rect(229, 200, 253, 199));
  log_ = new QListWidget(this);
  log_->setObjectName("log");
  log_->setSelectionMode(QAbstractItemView::NoSelection);
  log_->setFocusPolicy(Qt::NoFocus);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  log_->setGeometry(du.rect(234, 210, 243, 184));

  // The grid fills the statistics group inside its frame and title.
  grid_ = new ResultsGrid(this, du);
  grid_->setObjectName("grid");
  const QRect s = statistics->geometry();
  // Inset 5 px on the left, 12 units from the top for the group's title, 3 px on the right and 4
  // px at the bottom.
  grid_->setGeometry(
      QRect(QPoint(s.left() + 5, s.top() + du.y(12)), QPoint(s.right() - 3, s.bottom() - 4)));

  // The video area lies under the path's group, at its left edge.
  video_ = new VideoArea(this);
  video_->setObjectName("videoArea");
  // Only the position is set here; the anchor records whatever size the area has when the loop
  // below runs.
  video_->move(location->geometry().left() + 1, location->geometry().bottom() + 12);

  // Every control follows the window's size from its default place.
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w == location || w == sourcePath_)
      anchor(w, 0, 1, 0, 0);
    else if (w == video_)
      anchor(w, 0, 1, 0, 0.5);
    else if (w == statistics || w == grid_)
      anchor(w, 0, 1, 0.5, 0.5);
    else if (w == logGroup || w == log_)
      anchor(w, 1, 0, 0, 1);
    else
      anchor(w, 1, 0, 0, 0);
  }
  // Recorded at the default layout; resizeEvent widens the title column from this width.
  baseTitleWidth_ = grid_->columnWidth(1);
  // The window can shrink to three quarters of its default size.
  setMinimumSize(baseSize_.width() * 3 / 4, baseSize_.height() * 3 / 4);
  resize(baseSize_);

  // Keys for the buttons; a key does what a click does, nothing while the
  // button is disabled.
  const struct {
    QPushButton* button;
    QKeySequence keys;
    const char* tip;
  } keys[] = {
      {choose_, QKeySequence(Qt::CTRL | Qt::Key_O), "Choose video"},
      {add_, QKeySequence(Qt::CTRL | Qt::Key_D), "Add video to search tree"},
      {search_, QKeySequence(Qt::CTRL | Qt::Key_F), "Start the searching"},
      {save_, QKeySequence(Qt::CTRL | Qt::Key_S), "Save the index"},
      {load_, QKeySequence(Qt::CTRL | Qt::Key_L), "Load the index"},
      {play_, QKeySequence(Qt::CTRL | Qt::Key_P), "Play, or stop playing"},
      {previous_, QKeySequence(Qt::ALT | Qt::Key_Left), "The previous film that matched"},
      {next_, QKeySequence(Qt::ALT | Qt::Key_Right), "The next film that matched"},
  };
  for (const auto& k : keys) {
    auto* shortcut = new QShortcut(k.keys, this);
    connect(shortcut, &QShortcut::activated, k.button, &QPushButton::click);
    // The tooltip gets the platform's key text, for example "Choose video (Ctrl+O)".
    k.button->setToolTip(QString("%1 (%2)").arg(k.tip, k.keys.toString(QKeySequence::NativeText)));
  }
  // A whole folder is added from the add button's menu (right click) or
  // with its key.
  auto* addFolder = new QAction(text::kAddFolder, add_);
  addFolder->setObjectName("addFolder");
  addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
  // A window shortcut, so Ctrl+Shift+D works from any control in the window.
  addFolder->setShortcutContext(Qt::WindowShortcut);
  add_->addAction(addFolder);
  add_->setContextMenuPolicy(Qt::ActionsContextMenu);
  add_->setToolTip("Right click: add a folder of videos (" +
                   addFolder->shortcut().toString(QKeySequence::NativeText) + ")\n" +
                   add_->toolTip());
  connect(addFolder, &QAction::triggered, this, &IndexerDialog::onAddFolder);
  // A film leaves the index from its line's menu (right click) or with
  // Delete on its selected line.
  auto* remove = new QAction(text::kRemoveFilm, grid_);
  remove->setObjectName("removeFilm");
  remove->setShortcut(QKeySequence::Delete);
  // A widget shortcut: Delete removes a film only while the grid has focus.
  remove->setShortcutContext(Qt::WidgetShortcut);
  grid_->addAction(remove);
  connect(remove, &QAction::triggered, this, [this] { onRemoveFilm(0); });
  grid_->onFilmMenu([this](int film, QPoint at) {
    QMenu menu(this);
    menu.setObjectName("filmMenu");
    QAction* item = menu.addAction(text::kRemoveFilm);
    // A film is removed only when the menu's item was picked; closing the menu does nothing.
    if (menu.exec(at) == item) onRemoveFilm(film);
  });

  connect(choose_, &QPushButton::clicked, this, &IndexerDialog::onChooseVideo);
  connect(add_, &QPushButton::clicked, this, &IndexerDialog::onAddVideo);
  connect(save_, &QPushButton::clicked, this, &IndexerDialog::onSave);
  connect(load_, &QPushButton::clicked, this, &IndexerDialog::onLoad);
  connect(clear_, &QPushButton::clicked, this, &IndexerDialog::onClear);
  connect(search_, &QPushButton::clicked, this, &IndexerDialog::onStartSearching);
  connect(previous_, &QPushButton::clicked, this, &IndexerDialog::onPrevious);
  connect(play_, &QPushButton::clicked, this, &IndexerDialog::onPlay);
  connect(next_, &QPushButton::clicked, this, &IndexerDialog::onNext);
  connect(demo_, &QCheckBox::clicked, this, &IndexerDialog::onDemoVideo);
  // A picked film is shown once the grid has finished its selection.
  grid_->onFilmPicked(
      [this](int r) { QTimer::singleShot(0, this, [this, r] { onFilmPicked(r); }); });
}

// ---------------------------------------------------------------- common ---

void IndexerDialog::log(const std::string& line) {
  log_->addItem(QString::fromStdString(line));
  // Each line is shown at once, keeping the newest in view.
  log_->scrollToBottom();
}

int IndexerDialog::message(const QString& text, const char* caption, QMessageBox::Icon icon,
                           QMessageBox::StandardButtons buttons,
                           QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, caption, text, buttons, this);
  // NoButton leaves Qt's own choice of default button.
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  return box.exec();
}

void IndexerDialog::beginTransfer() {
  transferring_ = true;
  // During a save or load, the bar shows percent, 0 to 100.
  addProgress_->setRange(0, 100);
  addProgress_->setValue(0);
  // Repainted at once, since the transfer keeps the event loop busy.
  repaint();
}

void IndexerDialog::endTransfer() {
  // Restores the bar's range to the source's length once the transfer ends.
  addProgress_->setRange(0, barMaximum(core_ ? core_->sourceLengthMs() : 0));
  addProgress_->setValue(0);
  transferring_ = false;
}

void IndexerDialog::stayLive() {
  // The picture is repainted and the timers run; what the user does waits,
  // and the status tick acts on nothing meanwhile.
  const bool was = transferring_;
  transferring_ = true;
  repaintVideo();
  // Timers and paints run, but clicks and keys wait, so no handler can start inside a core wait.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  transferring_ = was;
}

IndexerCore::ProgressSink IndexerDialog::transferProgress() {
  return [this](int percent) {
    // Each percent reported moves the bar and pumps non-input events, like stayLive().
    addProgress_->setValue(percent);
    repaintVideo();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
}

void IndexerDialog::refreshGrid() {
  if (core_) grid_->setRows(core_->gridRows());
}

void IndexerDialog::refreshNavigation() {
  // The three buttons are enabled or disabled together.
  const bool on = core_ && core_->navigationEnabled();
  for (QPushButton* b : {previous_, play_, next_}) b->setEnabled(on);
  play_->setText(core_ && core_->activity() == Activity::Playing ? "Stop" : "Play");
}

void IndexerDialog::showOutcome(ShowOutcome outcome, const std::string& triedPath) {
  switch (outcome) {
    case ShowOutcome::Playing:
      play_->setText("Stop");
      break;
    case ShowOutcome::CannotOpen:
      play_->setText("Play");
      message(withValue(text::kCannotOpenFilm, triedPath), text::kVideoSelectCaption,
              QMessageBox::Critical);
      break;
    case ShowOutcome::NoIntersections:
      message(text::kNoIntersections, text::kIntersectionsCaption, QMessageBox::Warning);
      break;
    case ShowOutcome::NotFound:
      break;
  }
}

// -------------------------------------------------------------- handlers ---

void IndexerDialog::onChooseVideo() {
  // Every container the decoder reads, in either case.
  QStringList patterns;
  for (const std::string& e : VideoExtensions())
    patterns << "*." + QString::fromStdString(e) << "*." + QString::fromStdString(e).toUpper();
  QFileDialog dialog(this, QString(), QString::fromStdString(core_->sourceFolder()),
                     "Video files (" + patterns.join(' ') + ");;All Files (*)");
  dialog.setObjectName("chooseVideoDialog");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  QStringList files = dialog.selectedFiles();
  // The first file becomes the source. chooseVideo() clears chosenMore_, so the rest are stored
  // after it returns.
  chooseVideo(files.takeFirst());
  // The others are added with it.
  if (core_->hasSource()) {
    chosenMore_ = files;
    showSource();
  }
}

void IndexerDialog::showSource() {
  QString shown = QString::fromStdString(core_->sourcePath());
  // For example, choosing three files shows the first path followed by " (and 2 more)".
  if (!chosenMore_.isEmpty()) shown += QString(" (and %1 more)").arg(chosenMore_.size());
  sourcePath_->setText(shown);
  const int length = barMaximum(core_->sourceLengthMs());
  addProgress_->setRange(0, length);
  searchProgress_->setRange(0, length);
}

void IndexerDialog::onAddFolder() {
  firstLoadIfPending();
  QFileDialog dialog(this, text::kAddFolder, QString::fromStdString(core_->sourceFolder()));
  dialog.setObjectName("addFolderDialog");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::string folder = dialog.selectedFiles().first().toStdString();
  std::string error;
  // A listing error is logged, but any videos that were found are still used.
  const std::vector<std::string> videos = VideosInFolder(folder, &error);
  if (!error.empty()) {
    log(error);
    log("");
  }
  if (videos.empty()) {
    message(withValue(text::kNoVideosInFolder, folder), text::kAddCaption, QMessageBox::Warning);
    return;
  }
  // A folder replaces any files chosen earlier.
  chosenMore_.clear();
  // searchRun_ false keeps the end of the batch from logging search ranges.
  searchRun_ = false;
  const bool started = core_->addVideos(videos);
  showSource();
  refreshNavigation();
  refreshGrid();
  // When the batch did not start, the core's summary explains why.
  if (!started)
    message(QString::fromStdString(core_->batchSummary()), text::kAddCaption, QMessageBox::Warning);
}

void IndexerDialog::chooseVideo(const QString& path) {
  // Ignored during a save or load, for example when a drop arrives while events are pumped.
  if (!core_ || transferring_) return;
  // The data file is loaded before anything the user asks for.
  firstLoadIfPending();
  const std::string chosen = path.toStdString();
  chosenMore_.clear();
  // On failure, the path is cleared and the message names the file with its default extension.
  if (!core_->chooseVideo(chosen)) {
    sourcePath_->clear();
    message(withValue(text::kCannotOpenSource, WithDefaultExtension(chosen)),
            text::kVideoSelectCaption, QMessageBox::Critical);
    return;
  }
  const int length = barMaximum(core_->sourceLengthMs());
  addProgress_->setRange(0, length);
  searchProgress_->setRange(0, length);
  // Both bars are reset to the new source's length at position 0.
  addProgress_->setValue(0);
  searchProgress_->setValue(0);
  sourcePath_->setText(QString::fromStdString(core_->sourcePath()));
  play_->setText("Play");
  refreshGrid();
  repaintVideo();
}

void IndexerDialog::onAddVideo() {
  firstLoadIfPending();
  // After choosing several files, the first add takes them all, starting with the current source.
  if (!chosenMore_.isEmpty() && core_->hasSource()) {
    // Several videos chosen at once are added one after another.
    std::vector<std::string> videos{core_->sourcePath()};
    for (const QString& f : chosenMore_) videos.push_back(f.toStdString());
    chosenMore_.clear();
    searchRun_ = false;
    const bool started = core_->addVideos(videos);
    showSource();
    refreshNavigation();
    refreshGrid();
    if (!started)
      message(QString::fromStdString(core_->batchSummary()), text::kAddCaption,
              QMessageBox::Warning);
    return;
  }
  // A single video is added; each refusal below ends the handler with its own message.
  const AddOutcome outcome = core_->addVideo();
  // Whatever the outcome, the buttons show what the core allows.
  refreshNavigation();
  switch (outcome) {
    case AddOutcome::NoSource:
      message(text::kNoSource, text::kAddCaption, QMessageBox::Critical);
      return;
    case AddOutcome::AlreadyAdded:
      message(text::kAlreadyAdded, text::kAddCaption, QMessageBox::Warning);
      return;
    case AddOutcome::TableFull:
      message(text::kTableFull, text::kAddCaption, QMessageBox::Warning);
      return;
    case AddOutcome::InShards:
      message(text::kInShards, text::kAddCaption, QMessageBox::Warning);
      return;
    case AddOutcome::Busy:
      message(text::kIndexBusy, text::kAddCaption, QMessageBox::Warning);
      return;
    case AddOutcome::Unusable:
      message(withValue(text::kNotAdded, core_->refusal()), text::kAddCaption,
              QMessageBox::Critical);
      return;
    case AddOutcome::Started:
      break;
  }
  // Reached only when the add started. searchRun_ false means its end logs no ranges.
  searchRun_ = false;
  refreshNavigation();
  refreshGrid();
}

void IndexerDialog::onStartSearching() {
  firstLoadIfPending();
  // Only a missing source is reported; every other outcome counts as a started search.
  if (core_->startSearching() == SearchOutcome::NoSource) {
    message(text::kNoSource, text::kSearchCaption, QMessageBox::Critical);
    return;
  }
  // When the search finishes, tick() logs its ranges because of this flag.
  searchRun_ = true;
  refreshNavigation();
  refreshGrid();
}

// The stretches of the searched video found in the stored films, as the
// last search confirmed them, one line each.
void IndexerDialog::logRanges() {
  const std::vector<MatchRange> ranges = core_->ranges();
  // The searched file by its own name.
  const std::string source = std::filesystem::path(core_->sourcePath()).filename().string();
  char line[512];
  std::snprintf(line, sizeof line, "Intersections of \"%s\":", source.c_str());
  log(line);
  // The matches first, then apart the possible matches: ranges below the
  // confidence threshold.
  bool matched = false, apart = false;
  // Two passes over the ranges: confident matches first, then the possible ones under their own
  // heading.
  for (const bool possible : {false, true})
    for (const MatchRange& r : ranges) {
      // r.film is counted from 0 and film numbers from 1. A film with no title is skipped.
      const std::string title = core_->filmTitle(r.film + 1);
      if (title.empty() || IsPossibleMatch(r.confidence) != possible) continue;
      matched = matched || !possible;
      if (possible && !apart) {
        // "none" marks that no confident match came before the possible ones.
        if (!matched) log("  none");
        std::snprintf(line, sizeof line,
                      "Possible matches (confidence below %.2f, not counted):", kMatchConfidence);
        log(line);
        apart = true;
      }
      std::snprintf(line, sizeof line,
                    "  %s - %s ~ \"%s.avi\" %s - %s (%d frames, confidence %.2f)",
                    FormatPlayTime(static_cast<uint32_t>(r.sourceStartMs)).c_str(),
                    FormatPlayTime(static_cast<uint32_t>(r.sourceEndMs)).c_str(), title.c_str(),
                    FormatPlayTime(static_cast<uint32_t>(r.filmStartMs)).c_str(),
                    FormatPlayTime(static_cast<uint32_t>(r.filmEndMs)).c_str(), r.frames,
                    ShownConfidence(r.confidence));
      log(line);
    }
  // Neither kind was found.
  if (!matched && !apart) log("  none");
  log("");
}

void IndexerDialog::onClear() {
  firstLoadIfPending();
  if (message(text::kClearQuestion, text::kClearCaption, QMessageBox::Warning,
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // The clear may be refused while another program holds the index.
  const bool cleared = core_->clear();
  grid_->clearSelection();
  refreshGrid();
  refreshNavigation();
  if (!cleared) message(text::kIndexBusy, text::kClearCaption, QMessageBox::Warning);
}

void IndexerDialog::onSave() {
  firstLoadIfPending();
  QFileDialog dialog(this, QString(), QString::fromStdString(core_->dataFilePath()),
                     "ZEB data files (*.dat);;All Files (*)");
  dialog.setObjectName("saveDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // "dat" is appended when the typed name has no suffix.
  dialog.setDefaultSuffix("dat");
  dialog.selectFile(QString::fromStdString(core_->dataFilePath()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::string path = dialog.selectedFiles().first().toStdString();
  beginTransfer();
  // The save runs on this thread; the progress sink keeps the window repainting meanwhile.
  const bool saved = core_->save(path, transferProgress());
  endTransfer();
  if (!saved) message(withValue(text::kNotSaved, path), text::kSaveCaption, QMessageBox::Critical);
}

void IndexerDialog::onLoad() {
  firstLoadIfPending();
  QFileDialog dialog(this, QString(), QString::fromStdString(core_->dataFilePath()),
                     "ZEB data files (*.dat);;All Files (*)");
  dialog.setObjectName("loadDialog");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDefaultSuffix("dat");
  dialog.selectFile(QString::fromStdString(core_->dataFilePath()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const std::string path = dialog.selectedFiles().first().toStdString();
  beginTransfer();
  DataFileStatus status = DataFileStatus::Ok;
  const bool loaded = core_->load(path, true, &status, transferProgress());
  endTransfer();
  refreshGrid();
  refreshNavigation();
  // A refusal means another program holds the index. Otherwise the file itself is at fault, and
  // the status describes how.
  if (!loaded && !core_->refusal().empty()) {
    log(core_->refusal());
    log("");
    message(text::kIndexBusy, text::kLoadCaption, QMessageBox::Warning);
  } else if (!loaded) {
    log(describe(status));
    log("");
    message(text::kLoadFault, text::kLoadCaption, QMessageBox::Critical);
  }
}

void IndexerDialog::onPrevious() {
  ShowOutcome outcome = ShowOutcome::NotFound;
  std::string tried;
  const int r = core_->previous(&outcome, &tried);
  // 0 means there is no film to go to, and nothing changes.
  if (!r) return;
  // The grid's selection follows the film the core moved to.
  grid_->selectFilm(r);
  showOutcome(outcome, tried);
}

void IndexerDialog::onNext() {
  ShowOutcome outcome = ShowOutcome::NotFound;
  std::string tried;
  const int r = core_->next(&outcome, &tried);
  if (!r) return;
  grid_->selectFilm(r);
  showOutcome(outcome, tried);
}

void IndexerDialog::onPlay() {
  if (core_->activity() == Activity::Playing) {
    core_->stop();
    play_->setText("Play");
  } else if (core_->selectedFilm() == 0) {
    // With no film selected, Play goes to the next matching film.
    onNext();
  } else {
    core_->playOrStop();
    play_->setText("Stop");
  }
}

void IndexerDialog::onFilmPicked(int r) {
  if (!core_) return;
  std::string tried;
  showOutcome(core_->selectFilm(r, &tried), tried);
}

void IndexerDialog::onDemoVideo(bool checked) {
  const bool open = core_->setDemoVideo(checked);
  // The box stays checked only while a demo video is being written.
  demo_->setChecked(open);
}

// ---------------------------------------------------------------- timers ---

void IndexerDialog::repaintVideo() {
  if (!core_) return;
  // The aspect is checked on every repaint, because starting or stopping playback changes it.
  showAspect();
  video_->show(core_->displaySnapshot());
}

void IndexerDialog::tick() {
  // Skipped during a transfer, which pumps events from inside a handler.
  if (!core_ || transferring_) return;
  const Activity activity = core_->activity();
  const int position = core_->sourcePositionMs();
  // Each bar shows the position only while its own activity runs, and 0 otherwise.
  addProgress_->setValue(activity == Activity::Adding ? position : 0);
  searchProgress_->setValue(activity == Activity::Searching ? position : 0);
  showCancel();
  // A batch moves from video to video.
  if (core_->batchRunning() && sourcePath_->text() != QString::fromStdString(core_->sourcePath()))
    showSource();
  // Each finished run is reported here once the core says it has finished.
  if (core_->finishRun()) {
    refreshNavigation();
    if (searchRun_) logRanges();
    if (!core_->addKept()) {
      // The add's video is not kept: the index is as it was before it.
      const QString why = withValue(text::kNotAdded, core_->refusal());
      log(why.toStdString());
      log("");
      // Shown from the event loop after tick() returns, so the tick finishes its updates before
      // the modal box opens.
      QTimer::singleShot(0, this,
                         [this, why] { message(why, text::kAddCaption, QMessageBox::Warning); });
    } else {
      QTimer::singleShot(0, this, [this] {
        message(text::kFinished, text::kFinishedCaption, QMessageBox::Information);
      });
    }
  }
  // What another program changed in the index is shown.
  core_->reloadIfChanged();
  // Refreshed on every tick, so changes made by another program appear.
  refreshGrid();
  intersection_->setText(QString::fromStdString(core_->intersectionText()));
  // Playback that ended by itself turns the button back to Play.
  if (activity != Activity::Playing && play_->text() == "Stop") play_->setText("Play");
  // The first tick loads the data file when no user action has done so yet.
  firstLoadIfPending();
}

void IndexerDialog::firstLoadIfPending() {
  if (!firstLoadPending_ || !core_ || transferring_) return;
  // Cleared first, so the load is tried only once even when it fails.
  firstLoadPending_ = false;
  beginTransfer();
  DataFileStatus status = DataFileStatus::Ok;
  const bool loaded = core_->firstLoad(transferProgress(), &status);
  endTransfer();
  refreshGrid();
  // A missing data file (CannotOpen) is not reported.
  if (!loaded && status != DataFileStatus::CannotOpen) {
    // A data file is there but cannot be read: say so, and keep it.
    log(withValue(text::kNotLoaded, core_->dataFilePath()).toStdString());
    log(describe(status));
    log("");
    message(text::kLoadFault, text::kLoadCaption, QMessageBox::Critical);
  }
}

// --------------------------------------------------------------- closing ---

void IndexerDialog::closeEvent(QCloseEvent* event) {
  // Ignored by default; the window closes only after the user confirms.
  event->ignore();
  if (!core_ || closing_ || transferring_) return;
  firstLoadIfPending();
  // closing_ makes a second close request wait while the question is open.
  closing_ = true;
  // The index was saved after every change.
  if (message(text::kCloseQuestion, text::kCloseCaption, QMessageBox::Warning,
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
    closing_ = false;
    return;
  }
  repaintTimer_.stop();
  tickTimer_.stop();
  // The demo video is closed before the core is destroyed.
  core_->setDemoVideo(false);
  core_.reset();  // the worker is joined before anything it uses goes
  event->accept();
  // Ends dialog.exec() in RunAviToZeb.
  done(QDialog::Accepted);
}

// Empty, so reject() (Escape included) never closes the dialog.
void IndexerDialog::reject() {}

bool IndexerDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    auto* widget = qobject_cast<QWidget*>(watched);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Only keys sent to this window's own widgets are filtered; message boxes and file dialogs
    // keep Enter and Escape.
    if (widget && widget->window() == this &&
        (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape)) {
      // Escape cancels a running add or search, and does nothing else.
      if (key == Qt::Key_Escape && event->type() == QEvent::KeyPress &&
          !static_cast<QKeyEvent*>(event)->isAutoRepeat())
        QTimer::singleShot(0, this, &IndexerDialog::onCancel);
      // Swallowing ShortcutOverride as well keeps any shortcut from taking these keys.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------------ drop ---

void IndexerDialog::dragEnterEvent(QDragEnterEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  // A drag is accepted only when its first URL is a local file.
  if (!urls.isEmpty() && urls.first().isLocalFile()) event->acceptProposedAction();
}

void IndexerDialog::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  const QString path = urls.first().toLocalFile();
  // Deferred so the drop completes before chooseVideo() may open a message box.
  QTimer::singleShot(0, this, [this, path] { chooseVideo(path); });
}

}  // namespace avi2zeb::ui
