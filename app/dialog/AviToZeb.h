// The AVI_2_ZEB program: one instance per user session, one dialog.
#pragma once

#include <QStringList>
#include <string>

namespace avi2zeb::ui {

struct ProgramOptions {
  std::string dataFolder;     // where current.dat and demo.avi live
  std::string runtimeFolder;  // where the single-instance lock lives
  QStringList arguments;      // a video path to choose at once (the first)
};

// Refuses a second instance ("AVI 2 ZEB application is already running!"),
// also when another program holds the data folder; otherwise runs the dialog
// until it is closed. Returns the exit code. A QApplication must exist.
int RunAviToZeb(const ProgramOptions& options);

}  // namespace avi2zeb::ui
