/*
 * Holds the control's dispatch interface as three constant tables in static storage: the standard
 * methods and properties, the extension methods, and the events. findDispatch resolves a dispatch
 * id against the first two tables. The control's invoke then calls the method, or reads or writes
 * the property, by the entry's name, so each name must match the control's automation member
 * exactly. The spans and pointers handed out point into these arrays and stay valid for the life
 * of the program.
 */
#include "control/DispatchTable.h"

namespace quillon {
namespace {

// Holds ids 1 to 58 in order, plus the about box. Only lang and settings are properties, which
// invoke reads with no argument and writes with one. Changing an id here changes what every host
// that calls by id reaches.
constexpr DispEntry kTable[] = {
    {DISPID_ABOUTBOX, "AboutBox", DispKind::Method},
    {1, "lang", DispKind::Property},
    {2, "settings", DispKind::Property},
    {3, "Start", DispKind::Method},
    {4, "GetStatusText", DispKind::Method},
    {5, "GetNumberOfDevices", DispKind::Method},
    {6, "GetDevice", DispKind::Method},
    {7, "SetDevice", DispKind::Method},
    {8, "SetTraceLevel", DispKind::Method},
    {9, "GetParamValue", DispKind::Method},
    {10, "RequestUpdate", DispKind::Method},
    {11, "SelectBusInterface", DispKind::Method},
    {12, "GetParamValueAsString", DispKind::Method},
    {13, "GetParamNumberOfElements", DispKind::Method},
    {14, "GetParamDescrAsString", DispKind::Method},
    {15, "GetParamNumber", DispKind::Method},
    {16, "SetParamSelectedSubindex", DispKind::Method},
    {17, "SetParamDisplayText", DispKind::Method},
    {18, "SetParamDisplayFormat", DispKind::Method},
    {19, "GetParamSelectedSubindex", DispKind::Method},
    {20, "IsCyclicReadByMaster", DispKind::Method},
    {21, "IsCyclicWriteByMaster", DispKind::Method},
    {22, "GetNumberOfParameters", DispKind::Method},
    {23, "GetParamError", DispKind::Method},
    {24, "SetParamValue", DispKind::Method},
    {25, "GetParamDisplayFormat", DispKind::Method},
    {26, "GetNumberOfDescrElements", DispKind::Method},
    {27, "GetDescriptionHeader", DispKind::Method},
    {28, "GetState", DispKind::Method},
    {29, "SetDriveTargetPosition", DispKind::Method},
    {30, "SetDriveSpeed", DispKind::Method},
    {31, "SetDriveAcceleration", DispKind::Method},
    {32, "SetDriveDeceleration", DispKind::Method},
    {33, "GetDrivePositionActualValue", DispKind::Method},
    {34, "StartDriveTraversingTask", DispKind::Method},
    {35, "GetDriveState", DispKind::Method},
    {36, "GetDriveStateAsString", DispKind::Method},
    {37, "GetDrivePositionLimitMin", DispKind::Method},
    {38, "GetDrivePositionLimitMax", DispKind::Method},
    {39, "GetDriveTemperature", DispKind::Method},
    {40, "GetDrivePositionUnit", DispKind::Method},
    {41, "GetDeviceDiagnostics", DispKind::Method},
    {42, "GetDeviceConfig", DispKind::Method},
    {43, "GetParamIndex", DispKind::Method},
    {44, "SetParamValueByString", DispKind::Method},
    {45, "GetDriveCurrentActualValue", DispKind::Method},
    {46, "GetDriveVelocityActualValue", DispKind::Method},
    {47, "SetOperationMode", DispKind::Method},
    {48, "UseLastSettings", DispKind::Method},
    {49, "UseNewSettings", DispKind::Method},
    {50, "LoadRegistrySettings", DispKind::Method},
    {51, "SetLanguage", DispKind::Method},
    {52, "GetDriveMaxVelocity", DispKind::Method},
    {53, "GetDriveMaxAcceleration", DispKind::Method},
    {54, "GetDriveMaxDeceleration", DispKind::Method},
    {55, "SetLanguageGerman", DispKind::Method},
    {56, "SetLanguageEnglish", DispKind::Method},
    {57, "ShowHelpInfo", DispKind::Method},
    {58, "ShowHelpString", DispKind::Method},
};

// Every extension is a method, at ids 100 to 131 without gaps. These never collide with the ids
// above, so the search order in findDispatch decides no lookup today.
constexpr DispEntry kExtensions[] = {
    {DISPID_STORE_PARAMETERS, "StoreParameters", DispKind::Method},
    {DISPID_RESTORE_PARAMETERS, "RestoreParameters", DispKind::Method},
    {DISPID_SET_DRIVE_JOGGING, "SetDriveJogging", DispKind::Method},
    {DISPID_HALT_DRIVE, "HaltDrive", DispKind::Method},
    {DISPID_DRIVE_DO_REFERENCING, "DriveDoReferencing", DispKind::Method},
    {DISPID_SET_DRIVE_PV_TARGET_SPEED, "SetDrivePVTargetSpeed", DispKind::Method},
    {DISPID_FINISH_DRIVE_TASK, "FinishDriveTask", DispKind::Method},
    {DISPID_RESET_DRIVE_TASK, "ResetDriveTask", DispKind::Method},
    {DISPID_ACKNOWLEDGE_DRIVE_FAULT, "AcknowledgeDriveFault", DispKind::Method},
    {DISPID_SET_SERIAL_INTERFACE, "SetSerialInterface", DispKind::Method},
    {DISPID_START_FIRMWARE_DOWNLOAD, "StartFirmwareDownload", DispKind::Method},
    {DISPID_ABORT_FIRMWARE_DOWNLOAD, "AbortFirmwareDownload", DispKind::Method},
    {DISPID_GET_FIRMWARE_BYTES_TRANSFERRED, "GetFirmwareBytesTransferred", DispKind::Method},
    {DISPID_LOAD_OFFLINE_XML, "LoadOfflineXML", DispKind::Method},
    {DISPID_LOAD_FROM_XML, "LoadFromXML", DispKind::Method},
    {DISPID_SAVE_XML, "SaveXML", DispKind::Method},
    {DISPID_GET_NUMBER_OF_ERRORS, "GetNumberOfErrors", DispKind::Method},
    {DISPID_GET_ERROR_TEXT, "GetErrorText", DispKind::Method},
    {DISPID_EXPORT_DCF, "ExportDCF", DispKind::Method},
    {DISPID_DOWNLOAD_OBJECT_DIRECTORY, "DownloadObjectDirectory", DispKind::Method},
    {DISPID_LSS_FASTSCAN, "LssFastscan", DispKind::Method},
    {DISPID_LSS_GET_IDENTITY, "LssGetIdentity", DispKind::Method},
    {DISPID_LSS_CONFIGURE_NODE_ID, "LssConfigureNodeId", DispKind::Method},
    {DISPID_LSS_CONFIGURE_BIT_RATE, "LssConfigureBitRate", DispKind::Method},
    {DISPID_LSS_STORE, "LssStore", DispKind::Method},
    {DISPID_LSS_ACTIVATE_BIT_RATE, "LssActivateBitRate", DispKind::Method},
    {DISPID_LSS_INQUIRE_NODE_ID, "LssInquireNodeId", DispKind::Method},
    {DISPID_SET_PROFINET_INTERFACE, "SetProfinetInterface", DispKind::Method},
    {DISPID_SET_CAN_BIT_RATE, "SetCANBitRate", DispKind::Method},
    {DISPID_SEND_NMT_COMMAND, "SendNmtCommand", DispKind::Method},
    {DISPID_SET_PARAM_VALUE_BYTES, "SetParamValueBytes", DispKind::Method},
    {DISPID_GET_SLAVE_NMT_STATE, "GetSlaveNmtState", DispKind::Method},
};

// Event ids 1 to 5 share numbers with the first dispatch ids but form a namespace of their own,
// since findDispatch never searches this table.
constexpr EventEntry kEvents[] = {
    {1, "OnItemStateChanged"},         {2, "OnStateChanged"}, {3, "OnNewDriveState"},
    {4, "OnNewDriveStateMachineInfo"}, {5, "OnSelectSlave"},
};

} // namespace

// Both span getters deduce the array size, so an entry added to a table shows up without touching
// them.
std::span<const DispEntry> dispatchTable() { return kTable; }

std::span<const DispEntry> extensionTable() { return kExtensions; }

// The search is linear and the first match wins. With a duplicate id, an entry in kTable hides the
// extension; for example, an extension given id 3 would be unreachable behind Start.
const DispEntry* findDispatch(int dispid) {
    for (const auto& entry : kTable)
        if (entry.dispid == dispid)
            return &entry;
    for (const auto& entry : kExtensions)
        if (entry.dispid == dispid)
            return &entry;
    // For an unknown id, the control's invoke turns this null into the error "unknown dispatch
    // id".
    return nullptr;
}

std::span<const EventEntry> eventTable() { return kEvents; }

} // namespace quillon
