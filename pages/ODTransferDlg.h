// The dialogs of the service page as logic without widgets: the directory
// transfer (CODTransferDlg), the byte progress of a firmware or DOMAIN
// transfer (CTransferProgressDlg) and the tree of the error list. A host
// shows them modally (ServiceHost); the headless host runs them on the
// clock, which is also how scripts transfer a directory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "objectdirectory/ObjectDirectory.h"
#include "objectdirectory/OperationProgress.h"
#include "platform/View.h"

class CODEntry;
namespace plat {
class Clock;
}

namespace pages {

class ServiceOps;

inline constexpr int kODTransferDialogId = 267;
inline constexpr int IDC_TRANSFER_TEXT = 346;
inline constexpr uint32_t kTransferTickMs = 100;
inline constexpr uint32_t kProgressTickMs = 200;
// Access code that opens the protected parameters of a PROFIdrive drive
// for a download, written to parameter 500 in this byte order.
inline constexpr char kAccessCode[4] = {'Q', 'b', 'W', 'k'};
inline constexpr uint16_t kAccessCodeParameter = 500;

// The texts of the service page and its dialogs by resource number, in
// the current language.
std::string ServiceText(int id);

// How a modal dialog ended.
enum class DialogEnd { Running, Ok, Cancelled };

class CODTransferDlg {
public:
    CODTransferDlg(CObjectDirectory& od, ServiceOps& ops, plat::Clock& clock);
    ~CODTransferDlg();
    CODTransferDlg(const CODTransferDlg&) = delete;
    CODTransferDlg& operator=(const CODTransferDlg&) = delete;

    // For a PROFIdrive directory with parameter 500: remembers its value
    // and writes the access code, waiting until the drive has it; only
    // then is the download started (StartODDownload), so that no
    // protected parameter goes out before the code.
    void SetUp(plat::IView* view);
    // The 100 ms tick: a CANopen directory writes one object per tick.
    void OnTimer();
    void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    // Cancel: the download is stopped and parameter 500 gets its earlier
    // value back.
    void Cancel();
    void Destroy();

    DialogEnd End() const { return m_end; }
    const std::string& Text() const { return m_text; }
    // How far the download is: objects of a CANopen directory (one per
    // tick, so the time left is known), parameters reported written by a
    // PROFIdrive worker (no total: it picks the parameters itself).
    ProgressSnapshot Progress() const;
    bool IsCANopen() const { return m_canopen; }
    CObjectDirectory& Directory() const { return m_od; }
    // The value of parameter 500 remembered at set-up, if any.

    static std::string Caption();

private:
    static constexpr uint32_t kNoSavedValue = 0xFEFEFEFE;
    void restoreAccessValue();
    void close(DialogEnd end);

    CObjectDirectory& m_od;
    ServiceOps& m_ops;
    plat::Clock& m_clock;
    plat::IView* m_view = nullptr;
    bool m_registered = false;
    bool m_canopen = false;
    bool m_cancelled = false;
    int m_currentIndex = 0;
    uint32_t m_savedP500 = kNoSavedValue;
    DialogEnd m_end = DialogEnd::Running;
    std::string m_text;
    OperationProgress m_progress;
    uint32_t m_written = 0;
};

// The byte progress of a firmware download (total > 0) or an upload.
class CTransferProgressDlg {
public:
    CTransferProgressDlg(CObjectDirectory& od, CODEntry* entry, uint32_t total, plat::Clock& clock);
    void OnTimer();
    void Cancel();
    DialogEnd End() const { return m_end; }
    const std::string& Text() const { return m_text; }
    // The bytes so far with the time left of a download (an upload does
    // not know its size beforehand).
    ProgressSnapshot Progress() const;
    std::string Caption() const;
    static std::string Label();
    static std::string CancelText();
    // The texts of a transfer of total bytes (0: an upload): its caption,
    // "Download" or "Upload", and the bytes so far, "%6d / %6d" or "%6d".
    static std::string CaptionFor(uint32_t total);
    static std::string ProgressText(uint32_t transferred, uint32_t total);
    CObjectDirectory& Directory() const { return m_od; }

private:
    CObjectDirectory& m_od;
    CODEntry* m_entry;
    uint32_t m_total;
    plat::Clock& m_clock;
    DialogEnd m_end = DialogEnd::Running;
    std::string m_text;
    OperationProgress m_progress;
};

// One root of the error list with the lines of its message.
struct ErrorTreeItem {
    std::string text;
    std::vector<std::string> children;
};
std::vector<ErrorTreeItem> BuildErrorTree(const std::vector<CODErrorRecord>& errors);

// Shows the service page's modal dialogs.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // Sets the dialog up, shows it until it ends; true when it ended with OK.
    virtual bool RunTransfer(CODTransferDlg& dialog) = 0;
    virtual bool RunProgress(CTransferProgressDlg& dialog) = 0;
    virtual void ShowErrorList(const std::vector<ErrorTreeItem>& items) = 0;
};

// Runs the dialogs without windows on the directory's clock: the transfer
// takes the directory's notifications from a queue of its own and ends
// with Cancel when the worker is gone. The error list goes to the trace.
class HeadlessServiceHost final : public ServiceHost {
public:
    explicit HeadlessServiceHost(plat::Clock& clock) : m_clock(clock) {}
    // Called once the transfer dialog is set up, before its first message.
    void SetAfterSetUp(std::function<void(CODTransferDlg&)> hook) { m_afterSetUp = std::move(hook); }
    bool RunTransfer(CODTransferDlg& dialog) override;
    bool RunProgress(CTransferProgressDlg& dialog) override;
    void ShowErrorList(const std::vector<ErrorTreeItem>& items) override;

private:
    plat::Clock& m_clock;
    std::function<void(CODTransferDlg&)> m_afterSetUp;
};

} // namespace pages
