#include "AviToZeb.h"

#include <QMessageBox>
#include <QTimer>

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
  // The index is shared with avi2zeb: the dialog takes its writer's lock
  // only while it writes.
  IndexerDialog dialog({options.dataFolder});
  if (!options.arguments.isEmpty()) {
    const QString path = options.arguments.first();
    QTimer::singleShot(0, &dialog, [&dialog, path] { dialog.chooseVideo(path); });
  }
  dialog.exec();
  return 0;
}

}  // namespace avi2zeb::ui
