// The automation control: a widget whose invokable methods, two
// properties and five signals are the control's automation interface.
// Methods and properties are reached by name through the meta-object or
// by dispatch id through invoke().
#pragma once
#include <functional>
#include <memory>
#include <QPixmap>
#include <QRect>
#include <QVariant>
#include <QWidget>

class CObjectDirectory;

namespace quillon {
class QtView;
}

class CQuillonActiveXCtrl : public QWidget {
    Q_OBJECT
    Q_PROPERTY(short lang READ GetLang WRITE SetLang)
    Q_PROPERTY(short settings READ GetSettings WRITE SetSettings)

public:
    // Operation modes (SetOperationMode).
    static constexpr short OPMODE_INVISIBLE = 0;
    static constexpr short OPMODE_INIT_BY_CONTROL = 1;
    static constexpr short OPMODE_FULL_UI = 2;
    // Settings modes (property settings).
    static constexpr short SETTINGS_LAST = 1;
    static constexpr short SETTINGS_NEW = 2;

    explicit CQuillonActiveXCtrl(QWidget* parent = nullptr);
    ~CQuillonActiveXCtrl() override;

    // ----- automation methods (dispatch ids in DispatchTable.cpp) -----
    Q_INVOKABLE void AboutBox();
    Q_INVOKABLE void Start();
    Q_INVOKABLE QString GetStatusText();
    Q_INVOKABLE short GetNumberOfDevices();
    Q_INVOKABLE short GetDevice(short sIndex);
    Q_INVOKABLE void SetDevice(short sDPAddress);
    Q_INVOKABLE void SetTraceLevel(short traceLevel);
    Q_INVOKABLE int GetParamValue(short pnu, short subindex);
    Q_INVOKABLE void RequestUpdate(short pnu);
    Q_INVOKABLE void SelectBusInterface(short busInterface);
    Q_INVOKABLE QString GetParamValueAsString(short pnu, short subindex);
    Q_INVOKABLE short GetParamNumberOfElements(short pnu);
    Q_INVOKABLE QString GetParamDescrAsString(short pnu, short index);
    Q_INVOKABLE short GetParamNumber(short index);
    Q_INVOKABLE void SetParamSelectedSubindex(short pnu, short subindex);
    Q_INVOKABLE void SetParamDisplayText(short pnu, const QString& pItemText);
    Q_INVOKABLE void SetParamDisplayFormat(short pnu, short format);
    Q_INVOKABLE short GetParamSelectedSubindex(short pnu);
    Q_INVOKABLE bool IsCyclicReadByMaster(short pnu);
    Q_INVOKABLE bool IsCyclicWriteByMaster(short pnu);
    Q_INVOKABLE short GetNumberOfParameters();
    Q_INVOKABLE short GetParamError(short pnu);
    Q_INVOKABLE void SetParamValue(short pnu, short subindex, int value);
    Q_INVOKABLE short GetParamDisplayFormat(short pnu);
    Q_INVOKABLE short GetNumberOfDescrElements();
    Q_INVOKABLE QString GetDescriptionHeader(short index);
    Q_INVOKABLE short GetState();
    Q_INVOKABLE void SetDriveTargetPosition(double targetPosition);
    Q_INVOKABLE void SetDriveSpeed(short speed);
    Q_INVOKABLE void SetDriveAcceleration(short acceleration);
    Q_INVOKABLE void SetDriveDeceleration(short deceleration);
    Q_INVOKABLE double GetDrivePositionActualValue();
    Q_INVOKABLE void StartDriveTraversingTask();
    Q_INVOKABLE short GetDriveState();
    Q_INVOKABLE QString GetDriveStateAsString();
    Q_INVOKABLE double GetDrivePositionLimitMin();
    Q_INVOKABLE double GetDrivePositionLimitMax();
    Q_INVOKABLE float GetDriveTemperature();
    Q_INVOKABLE short GetDrivePositionUnit();
    Q_INVOKABLE QString GetDeviceDiagnostics(short deviceAddress);
    Q_INVOKABLE QString GetDeviceConfig(short deviceAddress);
    Q_INVOKABLE short GetParamIndex(short pnu);
    Q_INVOKABLE void SetParamValueByString(short pnu, const QString& strSubindex, const QString& strValue);
    Q_INVOKABLE float GetDriveCurrentActualValue();
    Q_INVOKABLE short GetDriveVelocityActualValue();
    Q_INVOKABLE void SetOperationMode(short sOpMode);
    Q_INVOKABLE void UseLastSettings();
    Q_INVOKABLE void UseNewSettings();
    Q_INVOKABLE void LoadRegistrySettings();
    Q_INVOKABLE void SetLanguage(short sLanguage);
    Q_INVOKABLE double GetDriveMaxVelocity();
    Q_INVOKABLE double GetDriveMaxAcceleration();
    Q_INVOKABLE double GetDriveMaxDeceleration();
    Q_INVOKABLE void SetLanguageGerman();
    Q_INVOKABLE void SetLanguageEnglish();
    Q_INVOKABLE void ShowHelpInfo();
    Q_INVOKABLE void ShowHelpString(short nShow);
    // Extensions (DISPIDs 100, 101): store the device's parameter set in
    // its non-volatile memory / restore its default parameters. 0 on
    // success, -1 on failure or without a directory.
    Q_INVOKABLE short StoreParameters();
    Q_INVOKABLE short RestoreParameters();
    // Extensions (DISPIDs 102-108): the directory's drive operations.
    // Without a directory they do nothing.
    Q_INVOKABLE void SetDriveJogging(short on, short direction);
    Q_INVOKABLE void HaltDrive();
    Q_INVOKABLE void DriveDoReferencing(int position);
    Q_INVOKABLE void SetDrivePVTargetSpeed(double percent);
    Q_INVOKABLE void FinishDriveTask();
    Q_INVOKABLE void ResetDriveTask();
    // True when a reported fault was acknowledged; false when the drive
    // has no fault waiting for it.
    Q_INVOKABLE bool AcknowledgeDriveFault();
    // Extension (DISPID 109): the device path and speed of the next serial
    // run (bus interface 9), remembered as the serial settings dialog does.
    Q_INVOKABLE void SetSerialInterface(const QString& path, int bitsPerSecond);
    Q_INVOKABLE short SetProfinetInterface(const QString& networkInterface, const QString& stationName);
    // Extensions (DISPIDs 110-112): the firmware download of a PROFIdrive
    // drive (see DispatchTable.h for the results).
    Q_INVOKABLE short StartFirmwareDownload(const QString& path);
    Q_INVOKABLE void AbortFirmwareDownload();
    Q_INVOKABLE int GetFirmwareBytesTransferred();
    // Extensions (DISPIDs 113-118): object directory files. LoadOfflineXML
    // creates the offline directory of bus interface 1 or 6 (replacing an
    // offline one of an earlier call) and returns the reader's result, -1
    // when it cannot create one; LoadFromXML is true when the reader
    // returned 0; SaveXML and ExportDCF return 0 when written, -1 without
    // a directory; GetErrorText gives "%4d (0x%04X): %s" (number twice,
    // name), a line break and the message, "" beyond the list.
    Q_INVOKABLE short LoadOfflineXML(short busInterface, const QString& path);
    Q_INVOKABLE bool LoadFromXML(const QString& path);
    Q_INVOKABLE short SaveXML(const QString& path);
    Q_INVOKABLE short GetNumberOfErrors();
    Q_INVOKABLE QString GetErrorText(short index);
    Q_INVOKABLE short ExportDCF(const QString& path);
    // Extension (DISPID 119): the service page's transfer of the
    // directory's values to the drive, headless (DispatchTable.h).
    Q_INVOKABLE short DownloadObjectDirectory();
    // Extensions (DISPIDs 120-126, LssMethods.cpp): the layer setting
    // services for a device without a node id (DispatchTable.h).
    Q_INVOKABLE short LssFastscan();
    Q_INVOKABLE int LssGetIdentity(short index, short field);
    Q_INVOKABLE short LssConfigureNodeId(int vendor, int product, int revision, int serial, short nodeId);
    Q_INVOKABLE short LssConfigureBitRate(int vendor, int product, int revision, int serial, short bitRateIndex);
    Q_INVOKABLE short LssStore(int vendor, int product, int revision, int serial);
    Q_INVOKABLE short LssActivateBitRate(short switchDelayMs);
    Q_INVOKABLE short LssInquireNodeId(int vendor, int product, int revision, int serial);
    // Extensions (DISPIDs 128-131): the bit rate of the next CANopen run,
    // NMT commands, element values as bytes, and the slave's NMT state
    // (DispatchTable.h).
    Q_INVOKABLE short SetCANBitRate(short kbitPerSecond);
    Q_INVOKABLE short SendNmtCommand(short nodeId, short command);
    Q_INVOKABLE short SetParamValueBytes(short pnu, short subindex, const QString& hexBytes);
    Q_INVOKABLE short GetSlaveNmtState();

    // ----- properties -----
    short GetLang() const;
    void SetLang(short value);
    short GetSettings() const { return m_sSettingsMode; }
    void SetSettings(short value);

    // ----- dispatch ids -----
    // Calls the method or property of that dispatch id: a property is read
    // with no argument and written with one. ok (when given) tells whether
    // the call was made; error says why not.
    QVariant invoke(int dispid, const QVariantList& args, bool* ok = nullptr, QString* error = nullptr);

    // ----- state seen by hosts and tests -----
    bool isModified() const { return m_bModified; }
    void setModifiedFlag(bool modified) { m_bModified = modified; }
    bool isRunEnabled() const { return m_bEnabled; }
    short operationMode() const { return m_sOpMode; }
    bool showsHelpText() const { return m_bShowHelpText; }
    // The colour of the face for the current directory state.
    QColor faceColor();
    // The help file ShowHelpInfo opens for the current language.
    QString helpFilePath() const;

    // ----- control-driven run: hand-off to the dialogs -----
    // The start dialog and the commissioning property sheet plug in here.
    // The start dialog runner returns true for OK and false for Cancel; the
    // sheet runner returns when the sheet has closed. Without runners the
    // control runs its own start dialog (CInitDlg) and sheet (CProperty).
    using StartDialogRunner = std::function<bool(CQuillonActiveXCtrl& control)>;
    using PropertySheetRunner = std::function<void(CQuillonActiveXCtrl& control)>;
    static void setStartDialogRunner(StartDialogRunner runner);
    static void setPropertySheetRunner(PropertySheetRunner runner);
    // The double-click run at a point of the face (what a left double-click does).
    void runFromDoubleClick(const QPoint& point);
    // Stops and deletes the current directory the way the control does
    // (views removed, waiting questions cancelled, worker stopped); the
    // start dialog uses it before it replaces a directory.
    void discardDirectory();

signals:
    void OnItemStateChanged(short pnu, short newState);
    void OnStateChanged(short newState);
    void OnNewDriveState(short newDriveState);
    void OnNewDriveStateMachineInfo(short newDriveState);
    void OnSelectSlave();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void markModifiedAndRepaint();
    void detachFromDirectory();
    void shutDownDirectory();
    void deleteDirectory();
    void handleViewMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    bool runStartDialog();
    void runPropertySheet();

    // Fields in the order of the original control.
    short m_sSettingsMode = SETTINGS_NEW;
    QPixmap m_startBitmap;
    short m_sBusInterface = 0;
    bool m_bShowHelpText = true;
    QString m_savedHelpPath;
    bool m_bResourceLibraryLoaded = false;
    bool m_bEnabled = true;
    short m_sOpMode = OPMODE_FULL_UI;
    QRect m_startArea;

    bool m_bModified = false;
    std::unique_ptr<quillon::QtView> m_view;
    // The directory this control created (Start, or its start dialog): the
    // control deletes it when it is destroyed.
    CObjectDirectory* m_createdDirectory = nullptr;
    // Set when the running start dialog replaced the directory.
    bool m_bDirectoryReplaced = false;
    // The bit-rate index SetCANBitRate chose for the next CANopen Start;
    // -1: the directory's own default.
    short m_sCanBitRateIndex = -1;
};
