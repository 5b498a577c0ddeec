// The AVI_2_ZEB dialog end to end: its buttons, boxes, file dialogs, grid
// and video area under Qt's offscreen platform, over the real core, the real
// engine library and real AVI files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "AviToZeb.h"
#include "DataHeader.h"
#include "DataLock.h"
#include "DialogTestSupport.h"
#include "FilmIdentity.h"
#include "IndexerDialog.h"
#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"
#include "ResultsGrid.h"
#include "SingleInstance.h"
#include "VideoArea.h"

using namespace avi2zeb;
using apptest::ScratchFolder;
using dialogtest::ModalAnswerer;
using dialogtest::waitUntil;
using ui::IndexerDialog;

namespace {

const std::vector<std::string> kAlphaPictures = {"baboon.jpg", "fruits.jpg", "building.jpg"};
const std::vector<std::string> kBetaPictures = {"starry_night.jpg", "sudoku.png", "smarties.png"};

QString q(const char* s) { return QString::fromUtf8(s); }
QString q(const std::string& s) { return QString::fromStdString(s); }

QString withValue(const char* format, const std::string& value) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, value.c_str());
  return QString::fromUtf8(buffer);
}

// A dialog on a scratch data folder with its controls at hand.
class Dialog {
 public:
  explicit Dialog(const std::string& dataFolder) : dialog({dataFolder}) {
    // Qt's offscreen screen (800 x 600) is smaller than the window's
    // default size at some fonts: the tests use the default size.
    dialog.resize(dialog.defaultSize());
    dialog.show();
    // The first tick loads the data file.
    waitUntil([&] { return grid()->isVisible(); });
  }
  template <class T>
  T* find(const char* name) {
    T* w = dialog.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QPushButton* button(const char* name) { return find<QPushButton>(name); }
  void click(const char* name) { button(name)->click(); }
  QTableWidget* grid() { return find<QTableWidget>("grid"); }
  QListWidget* log() { return find<QListWidget>("log"); }
  QString cell(int row, int column) {
    QTableWidgetItem* item = grid()->item(row, column);
    return item ? item->text() : QString();
  }
  bool logHas(const QString& line) { return !log()->findItems(line, Qt::MatchExactly).isEmpty(); }
  IndexerCore& core() { return *dialog.core(); }
  // Clicks a run's button and waits for its end ("Processing is finished!").
  void runToEnd(ModalAnswerer& answerer, const char* buttonName) {
    const size_t before = answerer.shown().size();
    click(buttonName);
    ASSERT_TRUE(answerer.waitForBoxes(before + 1));
    const auto& box = answerer.shown().back();
    EXPECT_EQ(box.text, q(text::kFinished));
    EXPECT_EQ(box.caption, q(text::kFinishedCaption));
    EXPECT_EQ(box.icon, QMessageBox::Information);
  }
  QImage shown() { return find<ui::VideoArea>("videoArea")->image(); }

  IndexerDialog dialog;
};

class DialogSession : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = apptest::makeSlideVideo(dir, "alpha", kAlphaPictures, 20);
    beta = apptest::makeSlideVideo(dir, "beta", kBetaPictures, 20);
    query = apptest::makeSlideVideo(dir, "query", {"sudoku.png", "smarties.png"}, 20);
    data = dir.path() + "/data";
  }
  ScratchFolder dir;
  std::string alpha, beta, query, data;
};

// A click on a cell of the grid, as the user makes it.
void clickCell(QTableWidget* grid, int row, int column) {
  const QPoint at = grid->visualItemRect(grid->item(row, column)).center();
  QMouseEvent press(QEvent::MouseButtonPress, at, grid->viewport()->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, grid->viewport()->mapToGlobal(at),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(grid->viewport(), &press);
  QApplication::sendEvent(grid->viewport(), &release);
}

// The real avi2zeb on the dialog's data file, as a user runs it beside the
// open dialog.
apptest::ProgramOutcome runAvi2zeb(const std::string& data, const std::string& arguments) {
  return apptest::runCommand(std::string(AVI2ZEB_PROGRAM) + " -q --data " +
                             apptest::shellQuoted(data + "/current.dat") + " " + arguments +
                             " 2>/dev/null");
}

// The films avi2zeb lists: number -> {title, path, size}.
nlohmann::json listed(const std::string& data) {
  const apptest::ProgramOutcome out = runAvi2zeb(data, "--json list");
  EXPECT_EQ(out.exitCode, 0) << out.output;
  return nlohmann::json::parse(out.output, nullptr, false);
}

// The films of the grid as "number title" lines, and those avi2zeb lists
// (its titles carry the file's extension).
std::vector<std::string> gridFilms(QTableWidget* grid) {
  std::vector<std::string> films;
  films.reserve(grid->rowCount());
  for (int r = 0; r < grid->rowCount(); ++r)
    films.push_back(grid->item(r, 0)->text().toStdString() + " " +
                    grid->item(r, 1)->text().toStdString() + ".avi");
  return films;
}
std::vector<std::string> listedFilms(const nlohmann::json& list) {
  std::vector<std::string> films;
  for (const auto& f : list["films"])
    films.push_back(std::to_string(f["number"].get<int>()) + " " + f["title"].get<std::string>());
  return films;
}

// A shard budget for the programs this test starts and for the dialog.
class ShardBudget {
 public:
  explicit ShardBudget(const char* size) { ::setenv("AVI2ZEB_SHARD_BUDGET", size, 1); }
  ~ShardBudget() { ::unsetenv("AVI2ZEB_SHARD_BUDGET"); }
  ShardBudget(const ShardBudget&) = delete;
  ShardBudget& operator=(const ShardBudget&) = delete;
};

bool isColour(const QImage& image, int x, int y, int r, int g, int b) {
  const QColor c = image.pixelColor(x, y);
  return c.red() == r && c.green() == g && c.blue() == b;
}

}  // namespace

TEST_F(DialogSession, ControlsTextsAndLayout) {
  Dialog d(data);
  EXPECT_EQ(d.dialog.windowTitle(), "AVI 2 ZEB v1.0");
  const struct {
    const char* name;
    const char* text;
    bool enabled;
  } buttons[] = {
      {"chooseVideo", "Choose video", true},
      {"addVideo", "Add video to search tree", true},
      {"save", "Save", true},
      {"load", "Load", true},
      {"clear", "Clear", true},
      {"startSearching", "Start the searching", true},
      {"previous", "<< Previous", false},
      {"play", "Play", false},
      {"next", "Next >>", false},
  };
  for (const auto& b : buttons) {
    QPushButton* w = d.button(b.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->text(), b.text);
    EXPECT_EQ(w->isEnabled(), b.enabled) << b.name;
    EXPECT_FALSE(w->autoDefault()) << b.name;
  }
  EXPECT_EQ(d.find<QCheckBox>("writeDemo")->text(), "Write demo video");
  // The grid: header texts, a 30-pixel header for the classic font (more for a
  // larger one), widths in the proportions 30 : 144 : 50 : 70, no rows yet.
  QTableWidget* grid = d.grid();
  ASSERT_EQ(grid->columnCount(), 4);
  const char* headers[] = {"#", "Film title", "Length", "Intersection"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(grid->horizontalHeaderItem(c)->text(), headers[c]);
  EXPECT_GE(grid->horizontalHeader()->height(), 30);
  EXPECT_NEAR(grid->columnWidth(1) * 30.0 / grid->columnWidth(0), 144, 8);
  EXPECT_NEAR(grid->columnWidth(3) * 50.0 / grid->columnWidth(2), 70, 4);
  EXPECT_EQ(grid->rowCount(), 0);
  EXPECT_EQ(grid->palette().color(QPalette::Base), QColor(170, 170, 255));
  // The video area is 320 x 240, left of the buttons and above the grid, and
  // every control lies inside the dialog.
  auto* video = d.find<ui::VideoArea>("videoArea");
  EXPECT_EQ(video->size(), QSize(320, 240));
  EXPECT_LT(video->geometry().right(), d.button("addVideo")->geometry().left());
  EXPECT_LT(video->geometry().bottom(), grid->geometry().top());
  for (QWidget* w : d.dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(d.dialog.rect().contains(w->geometry())) << w->objectName().toStdString();
  // Without data the first tick invites the user to open a video: blue text
  // across the middle of the grey picture, nothing above it.
  auto bluePixels = [&](int top, int bottom) {
    const QImage shown = d.shown();
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const QColor c = shown.pixelColor(x, y);
        if (c.blue() > 200 && c.red() < 120) ++n;
      }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return bluePixels(100, 125) > 50; }, std::chrono::seconds(5)));
  EXPECT_EQ(bluePixels(0, 95), 0);
}

TEST_F(DialogSession, AddSearchSharesNavigationAndPlayback) {
  ModalAnswerer answerer;
  Dialog d(data);
  // "Choose video" through its file dialog.
  answerer.pick(q(alpha));
  d.click("chooseVideo");
  EXPECT_EQ(answerer.fileDialogs(), 1);
  EXPECT_EQ(d.find<QLabel>("sourcePath")->text(), q(alpha));
  EXPECT_EQ(d.find<QProgressBar>("addProgress")->maximum(), 2400);
  EXPECT_EQ(d.find<QProgressBar>("searchProgress")->maximum(), 2400);
  d.runToEnd(answerer, "addVideo");
  EXPECT_EQ(d.grid()->rowCount(), 1);
  EXPECT_EQ(d.cell(0, 0), "1");
  EXPECT_EQ(d.cell(0, 1), "alpha");
  EXPECT_EQ(d.cell(0, 2), "0:00:02");
  EXPECT_FALSE(d.grid()->item(0, 1)->flags() & Qt::ItemIsEditable);

  d.dialog.chooseVideo(q(beta));
  d.runToEnd(answerer, "addVideo");
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  ASSERT_EQ(d.grid()->rowCount(), 2);
  const auto rows = d.core().gridRows();
  EXPECT_EQ(d.cell(1, 3), q(rows[1].share));
  EXPECT_GT(rows[1].sharePercent, 70.0);
  EXPECT_EQ(d.cell(0, 3), q(rows[0].share));
  EXPECT_LT(rows[0].sharePercent, 10.0);
  for (const char* name : {"previous", "play", "next"}) EXPECT_TRUE(d.button(name)->isEnabled());
  // The log names the stretches of the query found in the films.
  ASSERT_TRUE(d.logHas("Intersections of \"query.avi\":"));
  const auto ranges = d.core().ranges();
  ASSERT_FALSE(ranges.empty());
  int rangeLines = 0;
  for (int i = 0; i < d.log()->count(); ++i)
    if (d.log()->item(i)->text().contains(" ~ \"beta.avi\" ")) ++rangeLines;
  EXPECT_GE(rangeLines, 1);

  // "Play" with nothing selected acts as "Next >>": film 2, its cells
  // selected, played side by side.
  d.click("play");
  EXPECT_EQ(d.core().selectedFilm(), 2);
  EXPECT_EQ(d.button("play")->text(), "Stop");
  const auto selected = d.grid()->selectedRanges();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].topRow(), 1);
  EXPECT_EQ(selected[0].leftColumn(), 1);
  EXPECT_EQ(selected[0].rightColumn(), 3);
  ASSERT_TRUE(waitUntil([&] {
    const QImage shown = d.shown();
    return isColour(shown, 162, 60, 255, 255, 0) && isColour(shown, 157, 180, 0, 255, 0);
  }));
  const QString prefix = "Intersection of \"query.avi\" with \"beta.avi\" at ";
  ASSERT_TRUE(waitUntil([&] { return d.find<QLabel>("intersection")->text().startsWith(prefix); }));
  // "Stop" freezes the picture; "Play" resumes.
  d.click("play");
  EXPECT_EQ(d.core().activity(), Activity::Idle);
  EXPECT_EQ(d.button("play")->text(), "Play");
  d.click("play");
  EXPECT_EQ(d.core().activity(), Activity::Playing);
  EXPECT_EQ(d.button("play")->text(), "Stop");
  // No film with intersections after film 2; before it only when alpha matched.
  d.click("next");
  EXPECT_EQ(d.core().selectedFilm(), 2);
  d.click("previous");
  EXPECT_EQ(d.core().selectedFilm(), rows[0].sharePercent > 0 ? 1 : 2);

  // A new search disables navigation until it ends.
  const size_t count = answerer.shown().size();
  d.click("startSearching");
  EXPECT_FALSE(d.button("next")->isEnabled());
  EXPECT_EQ(d.button("play")->text(), "Play");
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_TRUE(d.button("next")->isEnabled());
}

// The grid shows the stored films only: a removed film's number has no row
// (also the "(removed)" row an earlier version kept), and selecting a film
// selects the row of its number.
TEST_F(DialogSession, TheGridSkipsRemovedFilmsAndSelectsByNumber) {
  std::filesystem::create_directories(data);
  std::filesystem::copy_file(std::string(AVI2ZEB_TEST_DATA) + "/removed_rows.dat",
                             data + "/current.dat");
  const std::string delta =
      apptest::makeSlideVideo(dir, "delta", {"smarties.png", "sudoku.png"}, 10);
  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 3; }));
  EXPECT_EQ(d.cell(0, 0), "1");
  EXPECT_EQ(d.cell(1, 0), "2");
  EXPECT_EQ(d.cell(2, 0), "4");
  EXPECT_EQ(d.cell(2, 1), "delta");
  d.dialog.chooseVideo(q(delta));
  d.runToEnd(answerer, "startSearching");
  ASSERT_GT(d.core().filmStats().at(3).matchedFrames, 0u);
  auto* grid = static_cast<ui::ResultsGrid*>(d.grid());
  grid->selectFilm(4);
  auto selected = grid->selectedRanges();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].topRow(), 2);
  grid->selectFilm(3);  // a free number: nothing changes
  selected = grid->selectedRanges();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].topRow(), 2);
  // Picking the first row picks film 1, which has no intersections.
  const size_t count = answerer.shown().size();
  clickCell(d.grid(), 0, 1);
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kNoIntersections));
}

// A second "Add video to search tree" during an add of the same video once
// stopped the running add (the film stayed part-trained), and after a
// refused add Previous, Play and Next stayed enabled though the core had
// turned navigation off.
TEST_F(DialogSession, ARefusedAddStopsNothingAndTheButtonsFollowTheCore) {
  ModalAnswerer answerer;
  // The tree of alpha and beta, each added once without interruption.
  int bothBases = 0;
  {
    ScratchFolder other;
    Dialog reference(other.path() + "/data");
    reference.dialog.chooseVideo(q(alpha));
    reference.runToEnd(answerer, "addVideo");
    reference.dialog.chooseVideo(q(beta));
    reference.runToEnd(answerer, "addVideo");
    bothBases = reference.core().engineStats().totalBases;
  }
  Dialog d(data);
  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");
  EXPECT_LT(d.core().engineStats().totalBases, bothBases);

  // The same add again while it runs: refused, and the add runs to its end
  // with the whole film learned.
  d.dialog.chooseVideo(q(beta));
  const size_t before = answerer.shown().size();
  d.click("addVideo");
  ASSERT_EQ(d.core().activity(), Activity::Adding);
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(before + 2));
  EXPECT_EQ(answerer.shown()[before].text, q(text::kAlreadyAdded));
  EXPECT_EQ(answerer.shown()[before + 1].text, q(text::kFinished));
  EXPECT_EQ(d.core().engineStats().totalBases, bothBases);

  // After a search, a refused add leaves the found stretches navigable, and
  // the buttons say what the core allows.
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  ASSERT_TRUE(d.core().navigationEnabled());
  d.dialog.chooseVideo(q(alpha));
  const size_t count = answerer.shown().size();
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kAlreadyAdded));
  for (const char* name : {"previous", "play", "next"})
    EXPECT_EQ(d.button(name)->isEnabled(), d.core().navigationEnabled()) << name;
  EXPECT_TRUE(d.core().navigationEnabled());
}

// The window has an icon, and keys do what the buttons do (nothing while a
// button is disabled); each button's tip names its key.
TEST_F(DialogSession, KeysActLikeTheButtonsAndTheWindowHasAnIcon) {
  ModalAnswerer answerer;
  Dialog d(data);
  EXPECT_FALSE(d.dialog.windowIcon().isNull());
  EXPECT_GE(d.dialog.windowIcon().availableSizes().value(0).width(), 48);
  // A key pressed in the window, made active again after any message box.
  auto press = [&](Qt::Key key, Qt::KeyboardModifier modifier) {
    d.dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d.dialog));
    QTest::keyClick(&d.dialog, key, modifier);
  };

  // Navigation is off before anything is found: its keys do nothing.
  press(Qt::Key_P, Qt::ControlModifier);
  press(Qt::Key_Right, Qt::AltModifier);
  EXPECT_EQ(d.core().selectedFilm(), 0);
  EXPECT_EQ(d.core().activity(), Activity::Idle);

  answerer.pick(q(alpha));
  press(Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(answerer.fileDialogs(), 1);
  EXPECT_EQ(d.find<QLabel>("sourcePath")->text(), q(alpha));
  size_t before = answerer.shown().size();
  press(Qt::Key_D, Qt::ControlModifier);
  ASSERT_TRUE(answerer.waitForBoxes(before + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kFinished));
  EXPECT_EQ(d.grid()->rowCount(), 1);

  before = answerer.shown().size();
  press(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(answerer.waitForBoxes(before + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kFinished));
  ASSERT_TRUE(d.button("next")->isEnabled());
  press(Qt::Key_Right, Qt::AltModifier);
  EXPECT_EQ(d.core().selectedFilm(), 1);
  const bool playing = d.core().activity() == Activity::Playing;
  press(Qt::Key_P, Qt::ControlModifier);
  EXPECT_NE(d.core().activity() == Activity::Playing, playing);
  press(Qt::Key_P, Qt::ControlModifier);
  EXPECT_EQ(d.core().activity() == Activity::Playing, playing);

  const struct {
    const char* button;
    const char* key;
  } tips[] = {{"chooseVideo", "Ctrl+O"}, {"addVideo", "Ctrl+D"}, {"startSearching", "Ctrl+F"},
              {"save", "Ctrl+S"},        {"load", "Ctrl+L"},     {"play", "Ctrl+P"},
              {"previous", "Alt+Left"},  {"next", "Alt+Right"}};
  for (const auto& t : tips)
    EXPECT_TRUE(d.button(t.button)->toolTip().endsWith(QString("(%1)").arg(t.key)))
        << t.button << ": " << d.button(t.button)->toolTip().toStdString();
}

TEST_F(DialogSession, MessagesWithTheirTextsCaptionsAndIcons) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.click("addVideo");
  d.click("startSearching");
  d.dialog.chooseVideo(q(dir.file("missing")));
  ASSERT_TRUE(answerer.waitForBoxes(3));
  const auto& shown = answerer.shown();
  EXPECT_EQ(shown[0].text, q(text::kNoSource));
  EXPECT_EQ(shown[0].caption, q(text::kAddCaption));
  EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
  EXPECT_EQ(shown[1].text, q(text::kNoSource));
  EXPECT_EQ(shown[1].caption, q(text::kSearchCaption));
  EXPECT_EQ(shown[2].text, withValue(text::kCannotOpenSource, dir.file("missing.avi")));
  EXPECT_EQ(shown[2].caption, q(text::kVideoSelectCaption));
  EXPECT_EQ(shown[2].icon, QMessageBox::Critical);

  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");
  d.dialog.chooseVideo(q(beta));
  d.runToEnd(answerer, "addVideo");
  d.dialog.chooseVideo(q(alpha));
  size_t count = shown.size();
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_EQ(shown.back().text, q(text::kAlreadyAdded));
  EXPECT_EQ(shown.back().icon, QMessageBox::Warning);
  EXPECT_EQ(d.grid()->rowCount(), 2);

  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  ASSERT_EQ(d.core().filmStats()[0].matchedFrames, 0u) << "alpha should not match the query";
  // Picking the title cell of film 1 (no intersections), then of film 2
  // whose file is gone.
  count = shown.size();
  clickCell(d.grid(), 0, 1);
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_EQ(shown.back().text, q(text::kNoIntersections));
  EXPECT_EQ(shown.back().caption, q(text::kIntersectionsCaption));
  EXPECT_EQ(shown.back().icon, QMessageBox::Warning);
  std::filesystem::rename(beta, dir.file("beta-moved.avi"));
  count = shown.size();
  clickCell(d.grid(), 1, 2);
  ASSERT_TRUE(answerer.waitForBoxes(count + 1));
  EXPECT_EQ(shown.back().text, withValue(text::kCannotOpenFilm, beta));
  EXPECT_EQ(shown.back().caption, q(text::kVideoSelectCaption));
  EXPECT_EQ(shown.back().icon, QMessageBox::Critical);
  EXPECT_NE(d.core().activity(), Activity::Playing);
}

TEST_F(DialogSession, SaveLoadAndADamagedFileRefusedWithNothingLost) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");
  d.dialog.chooseVideo(q(beta));
  d.runToEnd(answerer, "addVideo");
  const int bases = d.core().engineStats().totalBases;

  // "Save" proposes current.dat; the chosen name gets ".dat".
  const std::string saved = dir.file("saved.dat");
  answerer.pick(q(dir.file("saved")));
  d.click("save");
  ASSERT_TRUE(std::filesystem::exists(saved));
  // The film table, the engine block, then the checked sections.
  EXPECT_GT(std::filesystem::file_size(saved),
            68030u + static_cast<size_t>(d.core().engineStats().packedSize));
  EXPECT_EQ(readDataFile(saved).status, DataFileStatus::Ok);
  EXPECT_TRUE(d.logHas(withValue(text::kSaved, saved)));
  EXPECT_EQ(d.find<QProgressBar>("addProgress")->maximum(), 2400);

  // A damaged copy is refused with its message; tree and grid stay.
  std::vector<char> bytes(std::filesystem::file_size(saved));
  std::ifstream(saved, std::ios::binary).read(bytes.data(), bytes.size());
  const std::string damaged = dir.file("damaged.dat");
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), bytes.size() - 100);
  const size_t before = answerer.shown().size();
  answerer.pick(q(damaged));
  d.click("load");
  ASSERT_TRUE(answerer.waitForBoxes(before + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kLoadFault));
  EXPECT_EQ(answerer.shown().back().caption, q(text::kLoadCaption));
  EXPECT_EQ(answerer.shown().back().icon, QMessageBox::Critical);
  EXPECT_TRUE(d.logHas(withValue(text::kNotLoaded, damaged)));
  EXPECT_EQ(d.grid()->rowCount(), 2);
  EXPECT_EQ(d.core().engineStats().totalBases, bases);

  // Clear asks first: No keeps everything, Yes empties tree and grid.
  answerer.answer(QMessageBox::No);
  d.click("clear");
  ASSERT_TRUE(answerer.waitForBoxes(before + 2));
  EXPECT_EQ(answerer.shown().back().text, q(text::kClearQuestion));
  EXPECT_EQ(answerer.shown().back().caption, q(text::kClearCaption));
  EXPECT_EQ(answerer.shown().back().defaultButton, QMessageBox::No);
  EXPECT_EQ(d.grid()->rowCount(), 2);
  answerer.answer(QMessageBox::Yes);
  d.click("clear");
  EXPECT_EQ(d.grid()->rowCount(), 0);
  EXPECT_TRUE(d.logHas(q(text::kCleared)));

  // Loading the saved file brings both films back.
  answerer.pick(q(saved));
  d.click("load");
  EXPECT_EQ(d.grid()->rowCount(), 2);
  EXPECT_EQ(d.cell(1, 1), "beta");
  EXPECT_EQ(d.core().engineStats().totalBases, bases);
  EXPECT_TRUE(d.logHas("Recognition data is loaded:"));
}

// The index is saved after every add, so closing only asks.
TEST_F(DialogSession, ClosingAsksAndTheNextStartLoadsSilently) {
  ModalAnswerer answerer;
  {
    Dialog d(data);
    d.dialog.chooseVideo(q(alpha));
    d.runToEnd(answerer, "addVideo");
    ASSERT_TRUE(std::filesystem::exists(data + "/current.dat"));
    // Enter and Escape do nothing.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(d.button("addVideo"), &press);
      QApplication::sendEvent(&d.dialog, &press);
    }
    dialogtest::pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(d.dialog.isVisible());
    EXPECT_EQ(d.grid()->rowCount(), 1) << "Enter on a focused button does not add again";

    const size_t before = answerer.shown().size();
    answerer.answer(QMessageBox::No);
    d.dialog.close();
    ASSERT_TRUE(answerer.waitForBoxes(before + 1));
    const auto& question = answerer.shown().back();
    EXPECT_EQ(question.text, q(text::kCloseQuestion));
    EXPECT_EQ(question.caption, q(text::kCloseCaption));
    EXPECT_EQ(question.icon, QMessageBox::Warning);
    EXPECT_EQ(question.defaultButton, QMessageBox::No);
    EXPECT_TRUE(d.dialog.isVisible());

    answerer.answer(QMessageBox::Yes);
    d.dialog.close();
    EXPECT_FALSE(d.dialog.isVisible());
    EXPECT_EQ(d.dialog.core(), nullptr) << "the worker is joined at closing";
    EXPECT_EQ(answerer.shown().size(), before + 2);
  }
  Dialog again(data);
  ASSERT_TRUE(waitUntil([&] { return again.grid()->rowCount() == 1; }));
  EXPECT_EQ(again.cell(0, 1), "alpha");
  EXPECT_TRUE(again.logHas("Recognition data is loaded:"));
}

// A data file that cannot be read is reported, never written over: adds
// are refused with why, and closing leaves it.
TEST_F(DialogSession, AnUnreadableDataFileIsReportedAndNeverReplaced) {
  std::filesystem::create_directories(data);
  const std::string current = data + "/current.dat";
  std::ofstream(current, std::ios::binary) << "AVI2ZEB-v0.1 but nothing more";
  const auto size = std::filesystem::file_size(current);
  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(answerer.waitForBoxes(1));
  EXPECT_EQ(answerer.shown()[0].text, q(text::kLoadFault));
  d.dialog.chooseVideo(q(alpha));
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(2));
  EXPECT_TRUE(answerer.shown()[1].text.startsWith("The video was not added: "))
      << answerer.shown()[1].text.toStdString();
  EXPECT_EQ(answerer.shown()[1].icon, QMessageBox::Critical);
  EXPECT_EQ(d.core().activity(), Activity::Idle);
  answerer.answer(QMessageBox::Yes);  // close
  d.dialog.close();
  EXPECT_FALSE(d.dialog.isVisible());
  ASSERT_EQ(answerer.shown().size(), 3u);
  EXPECT_EQ(answerer.shown()[2].text, q(text::kCloseQuestion));
  EXPECT_EQ(std::filesystem::file_size(current), size);
}

TEST_F(DialogSession, DemoVideoCheckBoxRecordsTheShownPictures) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(beta));
  d.runToEnd(answerer, "addVideo");
  QCheckBox* demo = d.find<QCheckBox>("writeDemo");
  demo->click();
  EXPECT_TRUE(demo->isChecked());
  EXPECT_TRUE(d.logHas(q(text::kDemoActive)));
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  demo->click();
  EXPECT_FALSE(demo->isChecked());
  EXPECT_EQ(apptest::countFrames(data + "/demo.avi"), 40);
}

TEST_F(DialogSession, AVideoDroppedOnTheWindowIsChosen) {
  Dialog d(data);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(q(beta))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&d.dialog, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&d.dialog, &drop);
  ASSERT_TRUE(waitUntil([&] { return d.find<QLabel>("sourcePath")->text() == q(beta); }));
  EXPECT_EQ(d.core().sourceTitle(), "beta");
}

// ----------------------------------------------------- beside avi2zeb ---

// Films added in the dialog were kept without their file's path, size and
// fingerprint (avi2zeb listed them without "Added from" and added the same
// file again), stayed in memory until the dialog closed (avi2zeb list said
// no films were stored), and the dialog held the writer's lock all along
// (avi2zeb add was refused while it was open).
TEST_F(DialogSession, TheDialogAndAvi2zebKeepOneCollection) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");

  // What the dialog wrote itself is not taken for another program's change.
  const QString reloaded = withValue(text::kReloaded, data + "/current.dat");
  dialogtest::pump(std::chrono::milliseconds(600));
  EXPECT_FALSE(d.logHas(reloaded));
  // Saved at once, with where it came from.
  nlohmann::json list = listed(data);
  ASSERT_EQ(list["films"].size(), 1u) << list.dump();
  EXPECT_EQ(list["films"][0]["title"], "alpha.avi");
  EXPECT_EQ(list["films"][0]["path"], alpha);
  EXPECT_EQ(list["films"][0]["size"], std::filesystem::file_size(alpha));
  // The same file again is known by its content; another one is added
  // while the dialog is open.
  EXPECT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(alpha)).exitCode, 4);
  const apptest::ProgramOutcome added = runAvi2zeb(data, "add " + apptest::shellQuoted(beta));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 2; }));
  EXPECT_EQ(d.cell(1, 0), "2");
  EXPECT_EQ(d.cell(1, 1), "beta");
  EXPECT_TRUE(d.logHas(reloaded));
  // The dialog knows it too: a copy of beta under another name is stored.
  const std::string copy = dir.file("beta-copy.avi");
  std::filesystem::copy_file(beta, copy);
  d.dialog.chooseVideo(q(copy));
  size_t boxes = answerer.shown().size();
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(boxes + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kAlreadyAdded));

  // Both search the same collection and find the same frames.
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  const apptest::ProgramOutcome searched =
      runAvi2zeb(data, "--json search " + apptest::shellQuoted(query));
  ASSERT_EQ(searched.exitCode, 0) << searched.output;
  const nlohmann::json found = nlohmann::json::parse(searched.output, nullptr, false);
  const auto stats = d.core().filmStats();
  ASSERT_EQ(stats.size(), 2u);
  for (const auto& f : found["searches"][0]["films"])
    EXPECT_EQ(f["matched_frames"].get<unsigned>(),
              stats.at(f["number"].get<size_t>() - 1).matchedFrames)
        << f.dump();
  EXPECT_GT(stats[1].matchedFrames, 20u);

  // A removal by avi2zeb shows in the grid; what the dialog adds next takes
  // the number avi2zeb would give it, and avi2zeb lists it.
  ASSERT_EQ(runAvi2zeb(data, "remove 1").exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 1; }));
  EXPECT_EQ(d.cell(0, 1), "beta");
  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");
  list = listed(data);
  EXPECT_EQ(listedFilms(list), gridFilms(d.grid()));
  EXPECT_EQ(listedFilms(list), (std::vector<std::string>{"1 alpha.avi", "2 beta.avi"}));
  // A film the dialog added is removed by avi2zeb by its title.
  ASSERT_EQ(runAvi2zeb(data, "remove alpha.avi").exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 1; }));
  EXPECT_EQ(listedFilms(listed(data)), gridFilms(d.grid()));
}

// While avi2zeb changes the index the dialog's add waits for it: refused,
// with nothing changed.
TEST_F(DialogSession, AnAddWhileAnotherProgramWritesIsRefusedWithNothingChanged) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(alpha));
  d.runToEnd(answerer, "addVideo");
  const auto size = std::filesystem::file_size(data + "/current.dat");
  {
    const DataLock other(data + "/" + kDataFileName, DataLock::Role::Writer);
    ASSERT_TRUE(other.ok());
    d.dialog.chooseVideo(q(beta));
    const size_t boxes = answerer.shown().size();
    d.click("addVideo");
    ASSERT_TRUE(answerer.waitForBoxes(boxes + 1));
    EXPECT_EQ(answerer.shown().back().text, q(text::kIndexBusy));
    EXPECT_EQ(answerer.shown().back().caption, q(text::kAddCaption));
    EXPECT_EQ(d.core().activity(), Activity::Idle);
    EXPECT_EQ(d.grid()->rowCount(), 1);
  }
  EXPECT_EQ(std::filesystem::file_size(data + "/current.dat"), size);
  // Once it is done, the add goes ahead.
  d.runToEnd(answerer, "addVideo");
  EXPECT_EQ(d.grid()->rowCount(), 2);
}

// The dialog refused to add to a collection kept in several shards, and
// listed and searched the first shard only.
TEST_F(DialogSession, ShardsAreListedSearchedAndAddedToAsByAvi2zeb) {
  // Every film goes into a shard of its own.
  const ShardBudget budget("1K");
  std::filesystem::create_directories(data);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(alpha)).exitCode, 0);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(beta)).exitCode, 0);
  ASSERT_TRUE(std::filesystem::exists(data + "/current.2.dat"));
  const std::string gamma = apptest::makeSlideVideo(dir, "gamma", {"home.jpg", "orange.jpg"}, 20);

  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 2; }));
  EXPECT_EQ(gridFilms(d.grid()), (std::vector<std::string>{"1 alpha.avi", "2 beta.avi"}));
  d.dialog.chooseVideo(q(gamma));
  d.runToEnd(answerer, "addVideo");
  EXPECT_TRUE(std::filesystem::exists(data + "/current.3.dat"));
  const nlohmann::json list = listed(data);
  EXPECT_EQ(list["shards"].size(), 3u);
  EXPECT_EQ(listedFilms(list), gridFilms(d.grid()));
  EXPECT_EQ(list["films"][2]["path"], gamma);

  // The search spans every shard: the query is beta's.
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  const auto rows = d.core().gridRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GT(rows[1].sharePercent, 70.0);
  EXPECT_LT(rows[0].sharePercent, 10.0);
  EXPECT_LT(rows[2].sharePercent, 10.0);
  EXPECT_EQ(d.cell(1, 3), q(rows[1].share));
  ASSERT_TRUE(d.button("next")->isEnabled());
  d.click("next");
  EXPECT_EQ(d.core().selectedFilm(), 2);
  EXPECT_EQ(d.core().activity(), Activity::Playing);
}

// The window had one fixed size, and a 16:9 video was stretched into the
// 4:3 picture.
TEST_F(DialogSession, TheWindowGrowsAndAWideVideoKeepsItsShapeWithBars) {
  const std::string wide =
      apptest::makeSlideVideo(dir, "wide", {"fruits.jpg", "baboon.jpg"}, 10, cv::Size(640, 360));
  {
    // On a screen too small for it the window starts as large as fits.
    IndexerDialog small({data});
    const QSize room = small.screen()->availableGeometry().size();
    EXPECT_LE(small.width(), room.width());
    EXPECT_LE(small.height(), room.height());
    EXPECT_EQ(small.width(), std::min(small.defaultSize().width(), room.width() - 16));
  }
  Dialog d(data);
  EXPECT_EQ(d.dialog.size(), d.dialog.defaultSize());
  auto* video = d.find<ui::VideoArea>("videoArea");
  QTableWidget* grid = d.grid();
  QListWidget* log = d.log();
  QPushButton* add = d.button("addVideo");
  const QSize size = d.dialog.size();
  const QRect videoAt = video->geometry(), gridAt = grid->geometry(), logAt = log->geometry(),
              addAt = add->geometry();
  const int titleWidth = grid->columnWidth(1);
  EXPECT_EQ(video->pictureRect(), QRect(0, 0, 320, 240));

  d.dialog.chooseVideo(q(wide));
  ASSERT_TRUE(waitUntil([&] { return video->pictureRect().height() < 240; }));
  EXPECT_EQ(video->pictureRect(), QRect(0, 30, 320, 180));
  // Bars above and below, the picture between.
  const QImage painted = video->grab().toImage();
  EXPECT_TRUE(isColour(painted, 160, 5, 0, 0, 0));
  EXPECT_TRUE(isColour(painted, 160, 234, 0, 0, 0));
  EXPECT_FALSE(isColour(painted, 160, 120, 0, 0, 0));

  // Larger: the video area and the grid grow, the buttons keep their size
  // beside them, the log grows with the height.
  d.dialog.resize(size + QSize(200, 160));
  dialogtest::pump(std::chrono::milliseconds(50));
  EXPECT_EQ(video->size(), videoAt.size() + QSize(200, 80));
  EXPECT_EQ(grid->geometry(), gridAt.adjusted(0, 80, 200, 160));
  EXPECT_EQ(log->geometry(), logAt.adjusted(200, 0, 200, 160));
  EXPECT_EQ(add->geometry(), addAt.translated(200, 0));
  EXPECT_EQ(grid->columnWidth(1), titleWidth + 200);
  const QRect picture = video->pictureRect();
  EXPECT_EQ(picture.width(), 520);
  EXPECT_NEAR(picture.width() * 9.0 / 16.0, picture.height(), 1.0);
  for (QWidget* w : d.dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(d.dialog.rect().contains(w->geometry())) << w->objectName().toStdString();

  // Back to the default size: the default layout.
  d.dialog.resize(size);
  dialogtest::pump(std::chrono::milliseconds(50));
  EXPECT_EQ(video->geometry(), videoAt);
  EXPECT_EQ(grid->geometry(), gridAt);
  EXPECT_EQ(add->geometry(), addAt);
}

// The file dialog offered AVI files only, one at a time, and a folder could
// be added with avi2zeb alone.
TEST_F(DialogSession, SeveralVideosAndWholeFoldersAreAddedInTurn) {
  // A folder of videos of several containers' names, a copy of one of
  // them, a file that is no video, and a folder inside it.
  const std::string folder = dir.file("films");
  std::filesystem::create_directories(folder + "/inner");
  auto video = [&](const std::string& name, const std::vector<std::string>& pictures) {
    const std::string made = apptest::makeSlideVideo(dir, "made", pictures, 8);
    std::filesystem::rename(made, folder + "/" + name);
  };
  video("clip10.avi", {"home.jpg", "orange.jpg"});
  video("clip2.MKV", {"butterfly.jpg", "messi5.jpg"});
  video("clip1.mp4", {"pic1.png", "pic3.png"});
  video("inner/deep.mov", {"apple.jpg", "board.jpg"});
  std::filesystem::copy_file(folder + "/clip2.MKV", folder + "/same-as-clip2.webm");
  std::ofstream(folder + "/notes.txt") << "not a video";

  ModalAnswerer answerer;
  Dialog d(data);
  answerer.pick(q(folder));
  QAction* addFolder = d.dialog.findChild<QAction*>("addFolder");
  ASSERT_NE(addFolder, nullptr);
  EXPECT_TRUE(d.button("addVideo")->actions().contains(addFolder));
  addFolder->trigger();
  ASSERT_TRUE(answerer.waitForBoxes(1, std::chrono::seconds(300)));
  EXPECT_EQ(answerer.shown().back().text, q(text::kFinished));
  // In natural order, the folder inside last; the copy is known.
  EXPECT_EQ(gridFilms(d.grid()),
            (std::vector<std::string>{"1 clip1.avi", "2 clip2.avi", "3 clip10.avi", "4 deep.avi"}));
  EXPECT_TRUE(d.logHas(q(folder + "/same-as-clip2.webm: not added: already stored.")));
  EXPECT_TRUE(d.logHas("Added 4 of 5 videos; not added: 1 already stored."));
  EXPECT_EQ(listedFilms(listed(data)),
            (std::vector<std::string>{"1 clip1.mp4", "2 clip2.MKV", "3 clip10.avi", "4 deep.mov"}));

  // A folder without videos says so.
  answerer.pick(q(folder + "/inner/../../data"));
  addFolder->trigger();
  ASSERT_TRUE(answerer.waitForBoxes(2));
  EXPECT_TRUE(answerer.shown().back().text.startsWith("There are no video files in the folder"));

  // "Choose video" takes several files of any container; adding adds each.
  const std::string one = apptest::makeSlideVideo(dir, "one", {"aero1.jpg", "aero3.jpg"}, 8);
  const std::string two = dir.file("two.m4v");
  std::filesystem::rename(apptest::makeSlideVideo(dir, "two", {"left.jpg", "right.jpg"}, 8), two);
  answerer.pick("\"" + q(one) + "\" \"" + q(two) + "\"");
  d.click("chooseVideo");
  EXPECT_EQ(d.find<QLabel>("sourcePath")->text(), q(one) + " (and 1 more)");
  const size_t boxes = answerer.shown().size();
  d.click("addVideo");
  ASSERT_TRUE(answerer.waitForBoxes(boxes + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kFinished));
  EXPECT_EQ(d.grid()->rowCount(), 6);
  EXPECT_EQ(d.cell(5, 1), "two");
  EXPECT_TRUE(d.logHas("Added 2 of 2 videos."));
}

// A running add or search could only be ended by choosing another video,
// which left a film part-trained.
TEST_F(DialogSession, CancelKeepsWhatIsFinishedAndWritesNothingHalfWay) {
  const std::string vtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  std::vector<std::string> repeated;
  for (int i = 0; i < 8; ++i)
    repeated.insert(repeated.end(), {"sudoku.png", "smarties.png", "starry_night.jpg"});
  const std::string longQuery = apptest::makeSlideVideo(dir, "long-query", repeated, 20);
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(beta));
  d.runToEnd(answerer, "addVideo");
  auto bytes = [&] {
    std::ifstream in(data + "/current.dat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string saved = bytes();
  QPushButton* cancelAdd = d.button("cancelAdd");
  EXPECT_FALSE(cancelAdd->isVisible());

  // Several chosen: the first is added, the second cancelled part-way.
  answerer.pick("\"" + q(alpha) + "\" \"" + q(vtest) + "\"");
  d.click("chooseVideo");
  const size_t boxes = answerer.shown().size();
  d.click("addVideo");
  ASSERT_TRUE(waitUntil(
      [&] { return d.core().sourcePath() == vtest && d.core().sourcePositionMs() > 1000; }));
  ASSERT_TRUE(cancelAdd->isVisible());
  const int barWidth = d.find<QProgressBar>("addProgress")->width();
  cancelAdd->click();
  EXPECT_EQ(d.core().activity(), Activity::Idle);
  EXPECT_FALSE(cancelAdd->isVisible());
  EXPECT_GT(d.find<QProgressBar>("addProgress")->width(), barWidth);
  EXPECT_TRUE(d.logHas(withValue(text::kAddCancelled, vtest)));
  EXPECT_EQ(gridFilms(d.grid()), (std::vector<std::string>{"1 beta.avi", "2 alpha.avi"}));
  EXPECT_EQ(listedFilms(listed(data)), (std::vector<std::string>{"1 beta.avi", "2 alpha.avi"}));
  EXPECT_NE(bytes(), saved);
  for (const auto& e : std::filesystem::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
        << "a temporary is left: " << e.path();
  dialogtest::pump(std::chrono::milliseconds(600));
  EXPECT_EQ(answerer.shown().size(), boxes) << "no box for a cancelled add";

  // Escape cancels a search: what it found so far counts.
  d.dialog.chooseVideo(q(longQuery));
  d.click("startSearching");
  ASSERT_TRUE(waitUntil(
      [&] { return d.core().sourcePositionMs() > 3000 && d.button("cancelSearch")->isVisible(); }));
  d.dialog.activateWindow();
  QTest::keyClick(&d.dialog, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return d.core().activity() == Activity::Idle; }));
  const auto stats = d.core().filmStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_GT(stats[0].matchedFrames, 20u);
  EXPECT_LT(stats[0].matchedFrames, 24u * 20u);
  EXPECT_TRUE(d.button("next")->isEnabled());
  EXPECT_FALSE(d.button("cancelSearch")->isVisible());
  ASSERT_TRUE(d.logHas("Intersections of \"long-query.avi\":"));
  dialogtest::pump(std::chrono::milliseconds(600));
  EXPECT_EQ(answerer.shown().size(), boxes);
  EXPECT_TRUE(d.dialog.isVisible()) << "Escape does not close the window";
}

// Films could be removed with avi2zeb only, and the grid kept film number
// order.
TEST_F(DialogSession, AFilmIsRemovedFromTheGridAfterAskingAndTheGridSortsByColumn) {
  ModalAnswerer answerer;
  Dialog d(data);
  const std::string gamma = apptest::makeSlideVideo(dir, "Gamma", {"home.jpg", "orange.jpg"}, 20);
  for (const std::string& v : {beta, alpha, gamma}) {
    d.dialog.chooseVideo(q(v));
    d.runToEnd(answerer, "addVideo");
  }
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  QTableWidget* grid = d.grid();
  QHeaderView* header = grid->horizontalHeader();
  EXPECT_FALSE(header->isSortIndicatorShown());
  auto column = [&](int c) {
    std::vector<std::string> texts;
    texts.reserve(grid->rowCount());
    for (int r = 0; r < grid->rowCount(); ++r) texts.push_back(d.cell(r, c).toStdString());
    return texts;
  };
  EXPECT_EQ(column(0), (std::vector<std::string>{"1", "2", "3"}));
  auto clickHeader = [&](int section) {
    const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  // By title (ignoring case), both ways; by share, as numbers.
  clickHeader(1);
  EXPECT_TRUE(header->isSortIndicatorShown());
  const bool ascending = header->sortIndicatorOrder() == Qt::AscendingOrder;
  std::vector<std::string> titles = {"alpha", "beta", "Gamma"};
  if (!ascending) std::reverse(titles.begin(), titles.end());
  EXPECT_EQ(column(1), titles);
  clickHeader(1);
  std::reverse(titles.begin(), titles.end());
  EXPECT_EQ(column(1), titles);
  clickHeader(3);
  const auto rows = d.core().gridRows();
  std::vector<double> shares;
  for (int r = 0; r < grid->rowCount(); ++r)
    for (const GridRow& g : rows)
      if (std::to_string(g.number) == d.cell(r, 0).toStdString()) shares.push_back(g.sharePercent);
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_TRUE(header->sortIndicatorOrder() == Qt::AscendingOrder
                  ? std::is_sorted(shares.begin(), shares.end())
                  : std::is_sorted(shares.rbegin(), shares.rend()));
  // The lines keep following their films while the grid refreshes.
  dialogtest::pump(std::chrono::milliseconds(600));
  EXPECT_EQ(grid->rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    for (const GridRow& g : rows) {
      if (std::to_string(g.number) == d.cell(r, 0).toStdString()) {
        EXPECT_EQ(d.cell(r, 1).toStdString(), g.title);
      }
    }
  }

  // Removing beta (film 1) from its selected line: asked first, No keeps it.
  QAction* remove = grid->findChild<QAction*>("removeFilm");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->shortcut(), QKeySequence(QKeySequence::Delete));
  auto* results = static_cast<ui::ResultsGrid*>(grid);
  results->selectFilm(1);
  answerer.answer(QMessageBox::No);
  size_t boxes = answerer.shown().size();
  remove->trigger();
  ASSERT_TRUE(answerer.waitForBoxes(boxes + 1));
  EXPECT_EQ(answerer.shown().back().text,
            "Do you really want to remove film 1 \"beta\" from ZEB search tree?");
  EXPECT_EQ(answerer.shown().back().caption, q(text::kRemoveCaption));
  EXPECT_EQ(answerer.shown().back().defaultButton, QMessageBox::No);
  EXPECT_EQ(grid->rowCount(), 3);
  results->selectFilm(1);
  answerer.answer(QMessageBox::Yes);
  remove->trigger();
  ASSERT_TRUE(answerer.waitForBoxes(boxes + 2));
  EXPECT_EQ(grid->rowCount(), 2);
  EXPECT_TRUE(d.logHas("Film 1 \"beta\" was removed."));
  // Gone from the saved index too; the others keep their numbers.
  EXPECT_EQ(listedFilms(listed(data)), (std::vector<std::string>{"2 alpha.avi", "3 Gamma.avi"}));
  EXPECT_FALSE(d.core().navigationEnabled() && d.core().filmStats().at(0).matchedFrames > 0);
}

// A stored film was looked for in the searched video's folder under its
// title only, and the log named any searched file "TITLE.avi".
TEST_F(DialogSession, PlayOpensAFilmFromItsStoredPathElseBesideTheSearchedVideo) {
  // The searched video lies in a folder of its own, under another
  // container's name.
  const std::string elsewhere = dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  const std::string compilation = elsewhere + "/compilation.mp4";
  std::filesystem::copy_file(query, compilation);
  ModalAnswerer answerer;
  {
    Dialog d(data);
    d.dialog.chooseVideo(q(beta));
    d.runToEnd(answerer, "addVideo");
    d.dialog.chooseVideo(q(compilation));
    d.runToEnd(answerer, "startSearching");
    EXPECT_TRUE(d.logHas("Intersections of \"compilation.mp4\":"));
    d.click("play");
    EXPECT_EQ(d.core().selectedFilm(), 1);
    EXPECT_EQ(d.core().activity(), Activity::Playing)
        << "beta.avi is opened where it was added from";
    answerer.answer(QMessageBox::Yes);
    d.dialog.close();
  }
  // A film stored without its path (by an earlier program) is looked for
  // beside the searched video.
  std::filesystem::remove_all(data);
  {
    IndexerCore earlier({dir.path() + "/old", {}, true});
    ASSERT_TRUE(earlier.chooseVideo(beta));
    ASSERT_EQ(earlier.addVideo(), AddOutcome::Started);
    ASSERT_TRUE(apptest::runToEnd(earlier));
    ASSERT_TRUE(earlier.addKept()) << earlier.refusal();
  }
  ParsedDataFile parsed = readDataFile(dir.path() + "/old/current.dat");
  ASSERT_EQ(parsed.status, DataFileStatus::Ok);
  parsed.sections.eraseTag(kIdentityTag);
  std::filesystem::create_directories(data);
  ASSERT_TRUE(writeDataFile(data + "/current.dat", parsed.header, parsed.packed, parsed.sections));
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 1; }));
  d.dialog.chooseVideo(q(compilation));
  d.runToEnd(answerer, "startSearching");
  const size_t boxes = answerer.shown().size();
  d.click("play");
  ASSERT_TRUE(answerer.waitForBoxes(boxes + 1));
  EXPECT_EQ(answerer.shown().back().text,
            withValue(text::kCannotOpenFilm, elsewhere + "/beta.avi"));
  std::filesystem::copy_file(beta, elsewhere + "/beta.avi");
  clickCell(d.grid(), 0, 1);
  ASSERT_TRUE(waitUntil([&] { return d.core().activity() == Activity::Playing; }));
}

// An add took the video's fingerprint on the window's thread: the window
// stood still until the whole file had been read.
TEST_F(DialogSession, TheWindowStaysLiveWhileAnAddReadsItsVideo) {
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(alpha));
  bool inClick = false, firedInClick = false;
  QTimer::singleShot(0, &d.dialog, [&] { firedInClick = inClick; });
  const size_t before = answerer.shown().size();
  inClick = true;
  d.click("addVideo");
  inClick = false;
  EXPECT_TRUE(firedInClick) << "no event was handled while the video was read";
  ASSERT_TRUE(answerer.waitForBoxes(before + 1));
  EXPECT_EQ(answerer.shown().back().text, q(text::kFinished));
  EXPECT_EQ(d.grid()->rowCount(), 1);

  // The same content again is refused, with the window live as well.
  d.dialog.chooseVideo(q(alpha));
  firedInClick = false;
  QTimer::singleShot(0, &d.dialog, [&] { firedInClick = inClick; });
  inClick = true;
  d.click("addVideo");
  inClick = false;
  EXPECT_TRUE(firedInClick);
  ASSERT_TRUE(answerer.waitForBoxes(before + 2));
  EXPECT_EQ(answerer.shown().back().text, q(text::kAlreadyAdded));
  EXPECT_EQ(d.grid()->rowCount(), 1);
}

// A search of several shards read the shard the window holds from its file
// again, beside the copy it already had in memory.
TEST_F(DialogSession, AShardSearchReadsTheShardInMemoryNoMore) {
  const ShardBudget budget("1K");
  std::filesystem::create_directories(data);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(alpha)).exitCode, 0);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(beta)).exitCode, 0);
  const std::string last = data + "/current.2.dat";
  ASSERT_TRUE(std::filesystem::exists(last));

  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 2; }));
  // The last shard's file, which the window holds, is spoilt in place with
  // its size and time kept: only reading it again shows.
  struct stat was {};
  ASSERT_EQ(::stat(last.c_str(), &was), 0);
  {
    std::fstream file(last, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(was.st_size / 2));
    const std::string spoilt(64, '\x5a');
    file.write(spoilt.data(), static_cast<std::streamsize>(spoilt.size()));
  }
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, last.c_str(), times, 0), 0);

  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  EXPECT_EQ(d.core().refusal(), "");
  const auto rows = d.core().gridRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(rows[1].sharePercent, 70.0) << "beta, in the shard held in memory";
  EXPECT_LT(rows[0].sharePercent, 10.0);
  // And so again for the next search.
  d.runToEnd(answerer, "startSearching");
  EXPECT_GT(d.core().gridRows()[1].sharePercent, 70.0);
}

// A second search of several shards, after another program had added a
// shard, loaded the shards again beside the threads of the first and
// ended the program.
TEST_F(DialogSession, AShardSearchAfterAnotherProgramAddedFindsTheNewShard) {
  const ShardBudget budget("1K");
  std::filesystem::create_directories(data);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(alpha)).exitCode, 0);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(beta)).exitCode, 0);
  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 2; }));
  d.dialog.chooseVideo(q(query));
  d.runToEnd(answerer, "startSearching");
  EXPECT_GT(d.core().gridRows()[1].sharePercent, 70.0);

  const std::string gamma = apptest::makeSlideVideo(dir, "gamma", {"home.jpg", "orange.jpg"}, 20);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(gamma)).exitCode, 0);
  ASSERT_TRUE(std::filesystem::exists(data + "/current.3.dat"));
  d.dialog.chooseVideo(q(gamma));
  d.runToEnd(answerer, "startSearching");
  const auto rows = d.core().gridRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GT(rows[2].sharePercent, 70.0);
  EXPECT_LT(rows[1].sharePercent, 10.0);
}

// "Save" of a collection of several shards wrote the shard in memory alone,
// as if it were the first.
TEST_F(DialogSession, SavingACollectionOfShardsWritesEveryShard) {
  const ShardBudget budget("1K");
  std::filesystem::create_directories(data);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(alpha)).exitCode, 0);
  ASSERT_EQ(runAvi2zeb(data, "add " + apptest::shellQuoted(beta)).exitCode, 0);
  ASSERT_TRUE(std::filesystem::exists(data + "/current.2.dat"));
  // A shard of an earlier collection under the chosen name is no part of
  // the collection saved there.
  const std::string copy = dir.file("copy.dat");
  std::ofstream(dir.file("copy.3.dat")) << "an earlier shard";

  ModalAnswerer answerer;
  Dialog d(data);
  ASSERT_TRUE(waitUntil([&] { return d.grid()->rowCount() == 2; }));
  answerer.pick(q(dir.file("copy")));
  d.click("save");
  EXPECT_TRUE(d.logHas(withValue(text::kSaved, copy)));
  EXPECT_TRUE(std::filesystem::exists(dir.file("copy.2.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.3.dat")));

  // The copy is the whole collection, for avi2zeb as for the dialog.
  const auto run = [&](const std::string& arguments) {
    return apptest::runCommand(std::string(AVI2ZEB_PROGRAM) + " -q --data " +
                               apptest::shellQuoted(copy) + " " + arguments + " 2>/dev/null");
  };
  const apptest::ProgramOutcome list = run("--json list");
  ASSERT_EQ(list.exitCode, 0) << list.output;
  const nlohmann::json j = nlohmann::json::parse(list.output, nullptr, false);
  EXPECT_EQ(j["shards"].size(), 2u) << list.output;
  EXPECT_EQ(listedFilms(j), (std::vector<std::string>{"1 alpha.avi", "2 beta.avi"}));
  const apptest::ProgramOutcome found = run("--json search " + apptest::shellQuoted(query));
  ASSERT_EQ(found.exitCode, 0) << found.output;
  const nlohmann::json films = nlohmann::json::parse(found.output)["searches"][0]["films"];
  ASSERT_EQ(films.size(), 2u);
  EXPECT_GT(films[1]["matched_frames"].get<int>(), 30);  // of 40

  // Saved over the collection's own file (the file dialog would ask before
  // replacing it), every shard stays as it is.
  EXPECT_TRUE(d.core().save(data + "/current.dat"));
  EXPECT_TRUE(d.logHas(withValue(text::kSaved, data + "/current.dat")));
  EXPECT_EQ(listedFilms(listed(data)), (std::vector<std::string>{"1 alpha.avi", "2 beta.avi"}));
}

// Playback stretched both videos to 4:3 quarters of the picture.
TEST_F(DialogSession, PlaybackShowsBothVideosInTheirOwnShape) {
  const std::string wide =
      apptest::makeSlideVideo(dir, "wide", {"fruits.jpg", "baboon.jpg"}, 10, cv::Size(640, 360));
  ModalAnswerer answerer;
  Dialog d(data);
  d.dialog.chooseVideo(q(wide));
  d.runToEnd(answerer, "addVideo");
  d.runToEnd(answerer, "startSearching");
  d.click("play");
  ASSERT_EQ(d.core().activity(), Activity::Playing);
  // The source in the upper-left quarter (160 x 120), the film in the
  // lower-right one: each 160 x 90, with bars of 15 rows above and below.
  QImage shown;
  ASSERT_TRUE(waitUntil([&] {
    shown = d.shown();
    return isColour(shown, 162, 60, 255, 255, 0) && isColour(shown, 157, 180, 0, 255, 0) &&
           !isColour(shown, 80, 60, 0, 0, 0) && !isColour(shown, 240, 180, 0, 0, 0);
  }));
  for (const int x : {20, 80, 140}) {
    for (const int y : {4, 12, 107, 116})
      EXPECT_TRUE(isColour(shown, x, y, 0, 0, 0)) << x << "," << y;
    for (const int y : {124, 132, 227, 236})
      EXPECT_TRUE(isColour(shown, x + 160, y, 0, 0, 0)) << x + 160 << "," << y;
  }
  for (const int y : {20, 60, 100}) EXPECT_FALSE(isColour(shown, 80, y, 0, 0, 0)) << y;
  for (const int y : {140, 180, 220}) EXPECT_FALSE(isColour(shown, 240, y, 0, 0, 0)) << y;
}

// ------------------------------------------------------------ the program ---

TEST(Program, ASecondInstanceIsRefusedAndACrashedOneBlocksNothing) {
  ScratchFolder dir;
  const std::string& runtime = dir.path();
  ui::ProgramOptions options{dir.path() + "/data", runtime, {}};
  {
    SingleInstance first(runtime);
    ASSERT_TRUE(first.held());
    ModalAnswerer answerer;
    EXPECT_EQ(ui::RunAviToZeb(options), 0);
    ASSERT_EQ(answerer.shown().size(), 1u);
    EXPECT_EQ(answerer.shown()[0].text, q(text::kAlreadyRunning));
    EXPECT_EQ(answerer.shown()[0].caption, q(text::kAppCaption));
    EXPECT_EQ(answerer.shown()[0].icon, QMessageBox::Critical);
  }
  // A first instance killed while holding the lock leaves it free.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance held(runtime);
    if (held.held()) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not take the lock";
  EXPECT_TRUE(SingleInstance(runtime).held());
}

TEST(Program, StartsWithAVideoFromTheCommandLineAndEndsWhenClosed) {
  ScratchFolder dir;
  const std::string video = apptest::makeSlideVideo(dir, "clip", {"home.jpg"}, 10);
  ui::ProgramOptions options{dir.path() + "/data", dir.path(), {q(video)}};
  QString shownPath;
  ModalAnswerer answerer;  // answers the closing question with Yes
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = dynamic_cast<IndexerDialog*>(w);
      if (!dialog || !dialog->isVisible()) continue;
      if (auto* label = dialog->findChild<QLabel*>("sourcePath")) shownPath = label->text();
      if (!shownPath.isEmpty()) {
        probe.stop();
        dialog->close();
      }
    }
  });
  probe.start(20);
  EXPECT_EQ(ui::RunAviToZeb(options), 0);
  EXPECT_EQ(shownPath, q(video));
  EXPECT_EQ(answerer.shown().size(), 1u);
  // Nothing was changed, so nothing was written.
  EXPECT_FALSE(std::filesystem::exists(options.dataFolder + "/current.dat"));
}
