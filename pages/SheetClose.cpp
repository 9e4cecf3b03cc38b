#include "pages/SheetClose.h"

#include "objectdirectory/ObjectDirectory.h"
#include "pages/PageLogic.h"
#include "settings/Language.h"
#include "trace/Trace.h"

namespace pages {

bool DriveInUse(const std::vector<PageLogic*>& pages) {
    // Only a page knows whether it has the drive enabled or moving; what
    // the directory says of a drive no page runs (a file offline, a device
    // without a drive, a state left from a block that ended) asks nothing.
    for (const PageLogic* page : pages)
        if (page && page->HoldsDrive())
            return true;
    return false;
}

std::string CloseQuestion() {
    return settings::text("The drive is enabled or moving.\nClosing stops it and disables operation.\n\nClose anyway?",
                          "Der Antrieb ist freigegeben oder fährt.\nBeim Schließen wird er angehalten und "
                          "gesperrt.\n\nTrotzdem schließen?");
}

void StopDriveForClose(CObjectDirectory& od, const std::vector<PageLogic*>& pages) {
    Trace("\r\nCProperty: Antrieb vor dem Schliessen angehalten");
    for (PageLogic* page : pages)
        if (page)
            page->ReleaseDrive();
    od.HaltDrive();
    od.SetDriveState(DRIVE_STATE_IDLE);
    od.ResetDriveTask();
}

} // namespace pages
