// The decisions of the start dialog, apart from its window: which
// directory a bus interface gets, what is asked before its worker starts,
// how the scan's slaves are offered, when the dialog ends. Qt-free, so
// that it is tested with a fake window and a scripted directory.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CObjectDirectory;
struct ProgressSnapshot;
namespace plat {
class IView;
}

// The port and speed chosen in the serial settings dialog.
struct SerialSettings {
    std::string port;
    uint32_t speed = 0;
};

#include "control/dialogs/ProfinetDlgLogic.h"

// An open-file question of the start dialog.
struct XmlFileRequest {
    std::string folder;
    std::string title;
    std::string filter; // in the framework's "text|pattern||" form
};

// The progress line of the start dialog: a bar with its label and the
// button that stops the operation.
struct ProgressLine {
    bool visible = false;
    uint32_t value = 0;
    uint32_t maximum = 0; // 0: the bar only shows that something runs
    std::string text;
    bool cancelEnabled = false;
};

// What the start dialog's window does for the decisions.
class IInitDlgWindow {
public:
    virtual ~IInitDlgWindow() = default;
    // The window as a view of the directory it starts.
    virtual plat::IView& view() = 0;
    // The small dialogs; nothing when they end other than with OK.
    virtual std::optional<uint8_t> runBaudrateDialog() = 0;
    virtual std::optional<SerialSettings> runSerialDialog() = 0;
    virtual std::optional<ProfinetSettings> runProfinetDialog() = 0;
    virtual std::optional<std::string> runFileDialog(const XmlFileRequest& request) = 0;
    virtual void showMessage(const std::string& text) = 0;
    // Ends the dialog with OK (true) or Cancel; may be called before the
    // dialog runs, and then ends it as soon as it does.
    virtual void endDialog(bool ok) = 0;
    virtual void showStatusText(const std::string& text) = 0;
    virtual void enableStart(bool enable) = 0;
    virtual void enableConnect(bool enable) = 0;
    // Fills the slave list (the window keeps it sorted) and selects its first item.
    virtual void showSlaves(const std::vector<std::string>& items) = 0;
    virtual std::optional<std::string> selectedSlave() const = 0;
    virtual void showSlaveInfo(const std::string& text) = 0;
    // The dialog "Find unconfigured devices (LSS)": the bit rate (the
    // bit-rate dialog's index) to scan at again, nothing when the user
    // closed it without.
    virtual std::optional<uint8_t> runLssDialog() { return std::nullopt; }
    virtual bool askYesNo(const std::string& question) {
        (void)question;
        return false;
    }
    virtual void showProgress(const ProgressLine& line) { (void)line; }
};

class CInitDlgLogic {
public:
    // Stops and deletes the current directory the way its owner does.
    using DiscardDirectory = std::function<void()>;
    // Loads an XML file into an offline directory: 0 loaded, 3 or 5 an
    // invalid file, anything else another failure.
    using XMLLoader = std::function<int(CObjectDirectory& od, const std::string& path)>;

    // The offline branches (1 and 6) work once the XML reader registers here.
    static void SetXMLLoader(XMLLoader loader);
    // True when the dialog can start the bus interface: its directory class
    // exists (and, offline, the XML reader).
    static bool IsSupported(int id);
    // The items of the bus interface list, in the current language: an
    // empty item, the ten interfaces, and (German) two empty items.
    static std::vector<std::string> BusInterfaceItems();

    CInitDlgLogic(IInitDlgWindow& window, DiscardDirectory discard);

    // After the window is built: starts a remembered bus interface and
    // returns the list item to pre-select, if any.
    std::optional<int> OnInitDialog(int itemCount);
    void OnStartButton(std::optional<int> selectedItem);
    // 1 when the dialog counts as started, 0 when nothing was started.
    int StartBusInterface(int id);
    void OnSelectSlave();
    void ShowSlaveInfo();
    void OnConnect();
    void OnStatus(uintptr_t newState);
    // The window's timer, while the dialog runs: the directory's progress
    // is read (never waited for) and shown.
    void OnProgressTick();
    // The progress line's button: the scan stops between two polls and
    // the slaves found so far are offered.
    void OnCancelOperation();
    // The line for a copy of the directory's progress; cancelling: the
    // user pressed the button and the worker has not stopped yet.
    static ProgressLine LineFor(const ProgressSnapshot& s);
    // The LSS button, and the offer when a scan found no slave: the
    // directory goes (it holds the port), the LSS dialog runs, and a scan
    // of bus interface 7 starts again at the rate it names.
    void OnFindUnconfigured();
    // The button's text in the current language.
    static std::string FindUnconfiguredText();
    // Before the window goes away: its view leaves the directory.
    void Detach();

private:
    void startOffline(int id, int& result);
    void showLoadErrors();

    IInitDlgWindow& m_window;
    DiscardDirectory m_discard;
    // The rate the scan after the LSS dialog runs at, instead of asking.
    std::optional<uint8_t> m_lssBitRate;
    bool m_lssOffered = false;
};
