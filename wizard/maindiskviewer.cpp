// The main window's command that opens the hexadecimal disk viewer.
#include "core/logging.h"
#include "disks/disks.h"
#include "tools/diskviewer.h"
#include "wizard/main.h"

namespace vestrel {

void TForm1::ActionViewDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionViewDiskExecute");
    if (!SourceDisk || !FormDiskViewer) return;
    FormDiskViewer->ShowDisk(SourceDisk);
}

}  // namespace vestrel
