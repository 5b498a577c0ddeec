// The results grid: one line per stored film with its number (a fixed first
// column), title, length and share of intersection under a fixed header row.
// Cells are read-only; picking cells of one column of a line reports that
// film. A click on a column's header sorts the lines by it (by value:
// numbers, lengths and shares as numbers, titles ignoring case); they start
// in film number order, without the header's sort mark. A right click asks
// for the film's menu (onFilmMenu) without picking it.
#pragma once

#include <QTableWidget>
#include <functional>
#include <vector>

#include "DialogUnits.h"
#include "FilmIndex.h"

namespace avi2zeb::ui {

class ResultsGrid : public QTableWidget {
 public:
  // Column widths 30, 144, 50, 70 and a header row of 30 pixels for the
  // classic dialog font, grown with `units`.
  ResultsGrid(QWidget* parent, const DialogUnits& units);

  // Shows the rows (texts change only where they differ).
  void setRows(const std::vector<GridRow>& rows);
  // Selects the cells of the row of film `film` (its number, 1-based),
  // columns 1 to 3, without reporting it.
  void selectFilm(int film);
  // Called with the film (1-based) when the user picks cells of one column.
  void onFilmPicked(std::function<void(int)> picked) { picked_ = std::move(picked); }
  // Called with the film (1-based) and the place (global) of a right click
  // on its line.
  void onFilmMenu(std::function<void(int, QPoint)> menu) { menu_ = std::move(menu); }
  // The film of line `row`, or 0; the film of the selected cells, or 0.
  int filmOfRow(int row) const;
  int selectedFilm() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void setCell(int row, int column, const QString& text, const QVariant& key);
  void selectionChangedByUser();

  std::function<void(int)> picked_;
  std::function<void(int, QPoint)> menu_;
  bool selecting_ = false;
  bool sortedByUser_ = false;  // the header shows its sort mark
};

}  // namespace avi2zeb::ui
