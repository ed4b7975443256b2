#include "wizard/shell.h"

#include "core/osutil.h"

namespace vestrel {

void TDesktopShell::openFile(const std::string& path) { OpenInExplorer(path, true); }
void TDesktopShell::showInFolder(const std::string& path) { ShowInExplorer(path); }
void TDesktopShell::playMedia(const std::string& path) { PlayMediaFile(path, true); }
void TDesktopShell::showImage(const std::string& path) { ShowImageFullscreen(path, true); }

}  // namespace vestrel
