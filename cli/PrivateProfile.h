// A Windows folder of one run's own: the CAN port library reads its choice
// of adapter from DUZUVA.INI, so a run that names an adapter gets a copy of
// the user's profile naming it, found through TAMSEL_WINDIR while the run
// lasts. The destructor puts TAMSEL_WINDIR back and removes the folder.
#pragma once
#include <optional>
#include <string>

#include "cli/values/Bus.h"

namespace cli {

class PrivateProfile {
public:
    PrivateProfile() = default;
    PrivateProfile(const PrivateProfile&) = delete;
    PrivateProfile& operator=(const PrivateProfile&) = delete;
    ~PrivateProfile() { restore(); }

    // Makes the folder (named from prefix, in the temporary folder) and
    // names the adapter in it; "" when done, else why not.
    std::string use(const values::CanAdapter& adapter, const std::string& libraryFolder, const std::string& prefix);
    // TAMSEL_WINDIR as before, the folder gone; nothing when none is in use.
    void restore();

private:
    std::string m_folder;
    std::optional<std::string> m_userWindowsDir; // TAMSEL_WINDIR before ("" when unset)
};

} // namespace cli
