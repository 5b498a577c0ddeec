/*
 * Keeps a table of films whose lines are matched to incoming rows by film number. `setRows`
 * reconciles the lines through `setCell`, which stores a sort key under `kSortKey` for `Cell` to
 * compare. Sorting is off while lines are rewritten and back on afterwards, so they re-sort by the
 * current header column. User selections reach `picked_` only when one column is selected;
 * `selectFilm` raises `selecting_` to hold back its own report. Right clicks skip selection and go
 * to `menu_`.
 */
#include "ResultsGrid.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <map>

namespace avi2zeb::ui {

namespace {
const int kWidths[4] = {30, 144, 50, 70};
const QColor kBackground(170, 170, 255);  // outside the cells
constexpr int kSortKey = Qt::UserRole;

// A cell that sorts by its value rather than its text.
class Cell : public QTableWidgetItem {
 public:
  using QTableWidgetItem::QTableWidgetItem;
  bool operator<(const QTableWidgetItem& other) const override {
    const QVariant a = data(kSortKey), b = other.data(kSortKey);
    if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
      return a.toString().compare(b.toString(), Qt::CaseInsensitive) < 0;
    return a.toDouble() < b.toDouble();
  }
};

// "H:MM:SS" in seconds.
int seconds(const std::string& text) {
  int h = 0, m = 0, s = 0;
  // Gives 0 unless all three fields parse; "1:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
  return std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s) == 3 ? (h * 60 + m) * 60 + s : 0;
}
}  // namespace

ResultsGrid::ResultsGrid(QWidget* parent, const DialogUnits& units) : QTableWidget(0, 4, parent) {
  setHorizontalHeaderLabels({"#", "Film title", "Length", "Intersection"});
  // Rounds to the nearest pixel: 144 with a base width of 8 gives (1152 + 3) / 6 = 192.
  for (int c = 0; c < 4; ++c) setColumnWidth(c, (kWidths[c] * units.baseWidth() + 3) / 6);
  horizontalHeader()->setFixedHeight((30 * units.baseHeight() + 6) / 13);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setHighlightSections(false);
  verticalHeader()->setVisible(false);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::ContiguousSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  QPalette p = palette();
  p.setColor(QPalette::Base, kBackground);
  setPalette(p);
  connect(this, &QTableWidget::itemSelectionChanged, this, &ResultsGrid::selectionChangedByUser);
  // Film number order at first; the header's mark shows once the user sorts.
  horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
  // Turning sorting on sorts at once by the indicator set just above; the mark stays hidden until
  // a header click.
  setSortingEnabled(true);
  horizontalHeader()->setSortIndicatorShown(false);
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this] {
    sortedByUser_ = true;
    horizontalHeader()->setSortIndicatorShown(true);
  });
}

int ResultsGrid::filmOfRow(int row) const {
  const QTableWidgetItem* number = item(row, 0);
  // A missing item, including row -1 from `rowAt`, gives 0, which callers treat as no film.
  return number ? number->data(kSortKey).toInt() : 0;
}

int ResultsGrid::selectedFilm() const {
  const auto ranges = selectedRanges();
  return ranges.isEmpty() ? 0 : filmOfRow(ranges.first().topRow());
}

void ResultsGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) {
    QTableWidget::mousePressEvent(event);
    return;
  }
  // A right click asks for the film's menu; it picks nothing.
  const int film = filmOfRow(rowAt(event->position().toPoint().y()));
  // A click below the last line has no film, so no menu opens; skipping the base handler leaves
  // the selection as it was.
  if (film && menu_) menu_(film, event->globalPosition().toPoint());
  event->accept();
}

void ResultsGrid::setCell(int row, int column, const QString& text, const QVariant& key) {
  QTableWidgetItem* cell = item(row, column);
  // Flags, colours and alignment are set only when the cell is created; an existing cell gets a
  // new key only together with a changed text.
  if (!cell) {
    cell = new Cell(text);
    cell->setData(kSortKey, key);
    if (column == 0) {
      // The fixed column looks like the header and cannot be picked.
      cell->setFlags(Qt::ItemIsEnabled);
      cell->setBackground(palette().color(QPalette::Button));
      cell->setTextAlignment(Qt::AlignCenter);
    } else {
      cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      cell->setBackground(Qt::white);
      if (column > 1) cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    setItem(row, column, cell);
  } else if (cell->text() != text) {
    cell->setText(text);
    cell->setData(kSortKey, key);
  }
}

void ResultsGrid::setRows(const std::vector<GridRow>& rows) {
  // Lines follow their films while the grid is sorted: each film's line is
  // found by its number, and the lines are sorted again afterwards.
  setSortingEnabled(false);
  // With repeated numbers in `rows` the last one is kept here, though every entry is still written
  // below.
  std::map<int, const GridRow*> wanted;
  for (const GridRow& r : rows) wanted[r.number] = &r;
  std::map<int, int> lineOf;
  // Walks backwards so that `removeRow` never shifts a line not yet visited; lines of films absent
  // from `rows` go.
  for (int line = rowCount() - 1; line >= 0; --line) {
    const int film = filmOfRow(line);
    if (!wanted.count(film) || lineOf.count(film)) removeRow(line);
  }
  // Maps each film to its line after the removals; if two lines hold one film, the lower line
  // wins.
  for (int line = 0; line < rowCount(); ++line) lineOf[filmOfRow(line)] = line;
  for (const GridRow& r : rows) {
    int line = 0;
    if (const auto it = lineOf.find(r.number); it != lineOf.end()) {
      line = it->second;
    } else {
      // New films are appended and moved into sorted place when sorting is turned back on.
      line = rowCount();
      insertRow(line);
    }
    setCell(line, 0, QString::number(r.number), r.number);
    setCell(line, 1, QString::fromStdString(r.title), QString::fromStdString(r.title));
    // The key is seconds, so "10:00:00" sorts after "9:59:59" although its text sorts first.
    setCell(line, 2, QString::fromStdString(r.length), seconds(r.length));
    setCell(line, 3, QString::fromStdString(r.share), r.sharePercent);
  }
  setSortingEnabled(true);
  horizontalHeader()->setSortIndicatorShown(sortedByUser_);
}

void ResultsGrid::selectFilm(int film) {
  // Rows are the stored films in number order; free numbers have no row.
  int r = 0;
  while (r < rowCount() && filmOfRow(r) != film) ++r;
  // A number below 1 or without a line leaves the selection unchanged.
  if (film < 1 || r == rowCount()) return;
  ++r;
  // `selectionChangedByUser` ignores the selection changes made while this is set.
  selecting_ = true;
  clearSelection();
  setRangeSelected(QTableWidgetSelectionRange(r - 1, 1, r - 1, 3), true);
  scrollToItem(item(r - 1, 1));
  selecting_ = false;
}

void ResultsGrid::selectionChangedByUser() {
  if (selecting_ || !picked_) return;
  const auto ranges = selectedRanges();
  if (ranges.isEmpty()) return;
  const QTableWidgetSelectionRange& range = ranges.first();
  const int film = filmOfRow(range.topRow());
  // Only a range within one column is reported, so a range over columns 1 to 3, as `selectFilm`
  // makes, reports nothing.
  if (range.leftColumn() == range.rightColumn() && film) picked_(film);
}

}  // namespace avi2zeb::ui
