#include "ResultsGrid.h"

#include <QHeaderView>

namespace avi2zeb::ui {

namespace {
const int kWidths[4] = {30, 144, 50, 70};
const QColor kBackground(170, 170, 255);  // outside the cells
}  // namespace

ResultsGrid::ResultsGrid(QWidget* parent, const DialogUnits& units) : QTableWidget(0, 4, parent) {
  setHorizontalHeaderLabels({"#", "Film title", "Length", "Intersection"});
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
}

void ResultsGrid::setCell(int row, int column, const QString& text) {
  QTableWidgetItem* cell = item(row, column);
  if (!cell) {
    cell = new QTableWidgetItem(text);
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
  }
}

void ResultsGrid::setRows(const std::vector<GridRow>& rows) {
  const int n = static_cast<int>(rows.size());
  if (rowCount() != n) setRowCount(n);
  for (int i = 0; i < n; ++i) {
    const GridRow& r = rows[static_cast<size_t>(i)];
    setCell(i, 0, QString::number(r.number));
    setCell(i, 1, QString::fromStdString(r.title));
    setCell(i, 2, QString::fromStdString(r.length));
    setCell(i, 3, QString::fromStdString(r.share));
  }
}

void ResultsGrid::selectFilm(int film) {
  // Rows are the stored films in number order; free numbers have no row.
  int r = 0;
  while (r < rowCount() && !(item(r, 0) && item(r, 0)->text().toInt() == film)) ++r;
  if (film < 1 || r == rowCount()) return;
  ++r;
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
  const QTableWidgetItem* number = item(range.topRow(), 0);
  if (range.leftColumn() == range.rightColumn() && number) picked_(number->text().toInt());
}

}  // namespace avi2zeb::ui
