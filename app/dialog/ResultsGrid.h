// The results grid: one line per stored film with its number (a fixed first
// column), title, length and share of intersection under a fixed header row.
// Cells are read-only; picking cells of one column of a line reports that
// film.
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

 private:
  void setCell(int row, int column, const QString& text);
  void selectionChangedByUser();

  std::function<void(int)> picked_;
  bool selecting_ = false;
};

}  // namespace avi2zeb::ui
