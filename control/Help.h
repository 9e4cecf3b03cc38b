// The help of the control and its sheet: the HTML help file of the
// current language, opened with an external viewer (the command in
// TAMSEL_HELP_VIEWER, else xdg-open); it becomes the application's help
// file.
#pragma once
#include <QString>

namespace plat {
class IPrompts;
}

namespace help {

// Application folder + Tamsel_Help_Deutsch.html (language 0) or
// Tamsel_Help_English.html (any other language).
QString FilePath();
// Makes the file the application's help file and starts the viewer on
// it; never waits for the viewer. When no viewer can be started, the
// user is told where the file is, so that it can be opened by hand.
void OpenContents(plat::IPrompts& prompts);
// The same through the process-wide prompts.
void OpenContents();

// The application property that holds the application's help file.
inline constexpr const char* kAppHelpProperty = "helpFile";

} // namespace help
