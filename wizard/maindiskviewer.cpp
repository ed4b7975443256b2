// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's command that opens the hexadecimal disk viewer.
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "tools/diskviewerwindow.h"
#include "wizard/mainwindow.h"

namespace vestrel {

void TForm1::ActionViewDiskExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionViewDiskExecute");
    if (!SourceDisk || !FormDiskViewer) return;
    // The engine reads the same disk through its cache, whose blocks a new
    // block shift of the viewer makes stale.
    FormDiskViewer->OnBlockShiftChanged = [this] {
        if (TCachedDisk* cache = Recovery ? Recovery->getDisk() : nullptr) cache->invalidate();
    };
    FormDiskViewer->ShowDisk(SourceDisk);
}

}  // namespace vestrel
