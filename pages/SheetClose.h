// What closing the sheet must not do behind the user's back: end a session
// while a page keeps the drive enabled or moving. The sheet asks first;
// on Yes the pages stop the drive and take its enable back before the
// sheet goes. Qt-free; the sheet shows the question.
#pragma once
#include <string>
#include <vector>

class CObjectDirectory;

namespace pages {

class PageLogic;

// True when one of the pages keeps its drive enabled or moving.
bool DriveInUse(const std::vector<PageLogic*>& pages);
// The question before closing, in the current language.
std::string CloseQuestion();
// Stops the drive: every page lets go of it, then the drive is halted and
// its task reset.
void StopDriveForClose(CObjectDirectory& od, const std::vector<PageLogic*>& pages);

} // namespace pages
