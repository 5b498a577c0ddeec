// AVI_2_ZEB: the video indexer's dialog. An optional argument is a video to
// choose at once, as if picked with "Choose video".
#include <QApplication>

#include "AviToZeb.h"
#include "Paths.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("AVI_2_ZEB");
  avi2zeb::ui::ProgramOptions options;
  options.dataFolder = avi2zeb::DataFolderFor(avi2zeb::DocumentsFolder());
  options.runtimeFolder = avi2zeb::RuntimeFolder();
  options.arguments = QApplication::arguments().mid(1);
  return avi2zeb::ui::RunAviToZeb(options);
}
