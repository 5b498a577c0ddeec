#include "AviToZeb.h"

#include <QMessageBox>
#include <QTimer>
#include <filesystem>

#include "DataLock.h"
#include "IndexerDialog.h"
#include "Messages.h"
#include "Paths.h"
#include "SingleInstance.h"

namespace avi2zeb::ui {

namespace {

int refuse() {
  QMessageBox box(QMessageBox::Critical, text::kAppCaption, text::kAlreadyRunning, QMessageBox::Ok);
  box.exec();
  return 0;
}

}  // namespace

int RunAviToZeb(const ProgramOptions& options) {
  const SingleInstance instance(options.runtimeFolder);
  if (!instance.held()) return refuse();
  // avi2zeb working on the same data folder counts as a running instance:
  // two programs never write one current.dat.
  std::error_code ignored;
  std::filesystem::create_directories(options.dataFolder, ignored);
  const DataLock dataLock(options.dataFolder + "/" + kDataFileName, DataLock::Role::Writer);
  if (dataLock.busy()) return refuse();

  IndexerDialog dialog({options.dataFolder});
  if (!options.arguments.isEmpty()) {
    const QString path = options.arguments.first();
    QTimer::singleShot(0, &dialog, [&dialog, path] { dialog.chooseVideo(path); });
  }
  dialog.exec();
  return 0;
}

}  // namespace avi2zeb::ui
