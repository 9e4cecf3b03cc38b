// The drive operations of the CANopen directory over the slave's CiA 402
// objects: values are taken from the entries (the worker keeps them fresh
// by SDO or PDO) and writes are handed to the worker like any other.
#include <cmath>
#include <cstdio>

#include "canopen/CANopenOD.h"
#include "canopen/Stack.h"
#include "control/settings/Settings.h"
#include "platform/Clock.h"
#include "platform/Prompts.h"
#include "trace/Trace.h"

namespace {

// Any nonzero language setting picks the English texts; 0 picks the German ones.
bool english() { return g_language.load() != 0; }

// Used as the maximum profile velocity whenever the slave has no object 0x607F, both for reading
// it and for turning percentages into velocities.
constexpr double kDefaultMaxVelocity = 30000.0;
// Used as the acceleration and deceleration limit when 0x60C5 or 0x60C6 is missing, or when the
// slave's device name is "KPLX".
constexpr double kDefaultMaxRamp = 200000.0;

} // namespace

// ----- helpers -----

int32_t CCANopenOD::objectValue(uint16_t index, uint8_t subindex) const
{
    // A missing object reads as 0, the same as a real value of 0.
    CCANopenEntry* e = FindCANopenEntry(index);
    if (!e)
        return 0;
    const uint32_t raw = e->GetValue(subindex);
    // The held raw value is cut to the entry's size and sign-extended when the entry is signed:
    // raw 0xFF of size 1 gives -1 when signed and 255 when not. Sizes other than 1 and 2 are taken
    // as 32 bits.
    switch (e->GetSize(subindex)) {
    case 1: return e->IsSigned(subindex) ? static_cast<int8_t>(raw) : static_cast<int32_t>(raw & 0xFF);
    case 2: return e->IsSigned(subindex) ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw & 0xFFFF);
    default: return static_cast<int32_t>(raw);
    }
}

// Only the entry's held value changes here. It returns false only when the object is missing.
bool CCANopenOD::writeObject(uint16_t index, uint8_t subindex, uint32_t value)
{
    CCANopenEntry* e = FindCANopenEntry(index);
    if (!e)
        return false;
    // The value is split least significant byte first: 0x12345678 becomes 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    e->SetSubindex(subindex);
    e->SetValue(subindex, bytes, true, true);
    return true;
}

// While a write of the entry is still pending, no read is requested. The value objectValue returns
// then stays the one being written.
void CCANopenOD::requestRead(uint16_t index, uint8_t subindex)
{
    CCANopenEntry* e = FindCANopenEntry(index);
    if (!e || e->GetTransferState() == TRANSFER_WRITE_REQUESTED)
        return;
    e->SetSubindex(subindex);
    e->RequestUpdate();
}

// Divides subindex 1 by subindex 2 of the object. For example, 4096 / 360 gives about 11.38. It
// returns -1 when the object is missing or the divisor is 0.
double CCANopenOD::factor(uint16_t index) const
{
    CCANopenEntry* e = FindCANopenEntry(index);
    if (!e)
        return -1.0;
    const double divisor = e->GetValue(2);
    // A divisor of 0 would make every scaled value meaningless.
    return divisor == 0.0 ? -1.0 : static_cast<double>(e->GetValue(1)) / divisor;
}

// ----- drive state -----

int CCANopenOD::GetDSP402State()
{
    // The status word is read without waiting for the slave. A call may therefore judge the value
    // held from before the read.
    const uint16_t s = GetZSW();
    int code = 0;
    // The checks run in this order, and the first match wins. For example, 0x0237 masked with 0x6F
    // gives 0x27, which is code 6. 0x0008 masked with 0x4F gives 0x08, which is code 9. A word
    // that matches none gives 0.
    if ((s & 0x6F) == 0x27) code = 6;
    else if ((s & 0x4F) == 0x00) code = 2;
    else if ((s & 0x4F) == 0x40) code = 3;
    else if ((s & 0x6F) == 0x21) code = 4;
    else if ((s & 0x6F) == 0x23) code = 5;
    else if ((s & 0x6F) == 0x07) code = 7;
    else if ((s & 0x4F) == 0x0F) code = 8;
    else if ((s & 0x4F) == 0x08) code = 9;
    // The fault reaction runs once per fault. m_bFaultSubstate latches it until a call sees code 0
    // or until SetDriveJogging or StartDriveTraversingTask clears the latch.
    if (code == 9) {
        if (m_bFaultSubstate.load() == 0) {
            m_bFaultSubstate.store(1);
            SetDriveState(DRIVE_STATE_ERROR);
            // Clears bit 4 and sets bit 8 of the control word, as SetDriveJogging does when
            // jogging stops. It does not wait for the worker.
            SetSTW(static_cast<uint16_t>((GetSTW() & 0xFFEF) | 0x0100), false);
        }
    } else if (code == 0) {
        m_bFaultSubstate.store(0);
    }
    return code;
}

std::string CCANopenOD::DSP402StateText(int code)
{
    const bool en = english();
    switch (code) {
    case 2: return en ? "Not ready to switch on" : "Endstufe nicht einschaltbereit";
    case 3: return en ? "Switch on disabled" : "Einschalten der Endstufe gesperrt";
    case 4: return en ? "Ready to switch on" : "Endstufe einschaltbereit";
    case 5: return en ? "Switched on" : "Endstufe eingeschaltet";
    case 6: return en ? "Operation enabled" : "Gerät arbeitet in der eingestellten Betriebsart";
    case 7: return en ? "Quick Stop active" : "Quick stop wird ausgeführt";
    case 8: return en ? "Fault reaction active" : "Fehler erkannt. Fehlerreaktion aktiviert";
    case 9: return en ? "Fault" : "Fehler";
    // Code 0 and any code outside 2-9 end here.
    default: return en ? "Unknown state. " : "Unbekannter Zustand";
    }
}

// Each command changes only certain bits of the control word and keeps the rest. For example,
// command 8 turns 0x010F into 0x001F: bits 5-8 are cleared and bit 4 is set. An unknown command
// sends nothing.
void CCANopenOD::sendDSP402CommandStateMachine(int command)
{
    const uint16_t c = GetSTW();
    uint16_t n = c;
    switch (command) {
    case 1: n = static_cast<uint16_t>((c & 0xFF7E) | 0x06); break;
    case 2: n = static_cast<uint16_t>((c & 0xFF77) | 0x07); break;
    case 3: n = static_cast<uint16_t>(c & 0xFF7D); break;
    case 4: n = static_cast<uint16_t>((c & 0xFF7B) | 0x02); break;
    case 5: n = static_cast<uint16_t>((c & 0xFF77) | 0x07); break;
    case 6: n = static_cast<uint16_t>((c & 0xFF7F) | 0x0F); break;
    case 7: n = static_cast<uint16_t>(c | 0x80); break;
    case 8:
        n = static_cast<uint16_t>((c & ~0x01E0u) | 0x10);
        if (GetTraceLevel() >= 1) {
            Trace("\r\nAlt: stw=%04x", c);
            Trace("\r\nNeu: stw=%04x", n);
        }
        break;
    case 9: n = static_cast<uint16_t>(c & ~0x10u); break;
    case 10: n = static_cast<uint16_t>(c | 0x100); break;
    case 11: n = static_cast<uint16_t>(c & ~0x100u); break;
    default: return;
    }
    // Sent without waiting for the worker.
    SetSTW(n, false);
}

// The text comes from GetCommStateText, not from DSP402StateText.
std::string CCANopenOD::GetDriveStateAsString()
{
    std::string text;
    GetCommStateText(text);
    return text;
}

// No read is requested. The result is the control word as the entry holds it, usually the one last
// written here.
uint16_t CCANopenOD::GetSTW() { return static_cast<uint16_t>(objectValue(0x6040)); }

uint16_t CCANopenOD::GetZSW()
{
    // Only requests the read and does not wait for it, unlike GetOperationMode.
    requestRead(0x6041);
    return static_cast<uint16_t>(objectValue(0x6041));
}

// With wait set, it polls at most 4 × 50 ms = 200 ms for the worker to take the write. Running out
// of time is not reported.
void CCANopenOD::SetSTW(uint16_t controlWord, bool wait)
{
    CCANopenEntry* e = FindCANopenEntry(0x6040);
    if (!e)
        return;
    writeObject(0x6040, 0, controlWord);
    // Marking the write makes requestRead skip reads of 0x6040 until the worker has sent it.
    e->SetTransferState(TRANSFER_WRITE_REQUESTED);
    WakeWorker();
    if (GetTraceLevel() >= 3)
        Trace("\r\nCCANopenOD::SetSTW(): stw=0x%04x", controlWord);
    for (int i = 0; wait && i < 4 && e->GetTransferState() == TRANSFER_WRITE_REQUESTED; ++i)
        GetClock().sleepMs(50);
}

// Bit 7 of the status word.
bool CCANopenOD::IsWarningActive() { return (GetZSW() & 0x80) != 0; }

// Waits at most 20 × 50 ms, about 1 s, for the read to finish. It gives -1 when the object is
// missing or the time runs out, and the time-out also sets the status text.
int8_t CCANopenOD::GetOperationMode()
{
    CCANopenEntry* e = FindCANopenEntry(0x6061);
    if (!e)
        return -1;
    requestRead(0x6061);
    for (int i = 0; e->GetTransferState() == TRANSFER_READ_REQUESTED; ++i) {
        if (i == 20) {
            SetStatus(english() ? "Timeout reading actual operation mode." : "Timeout beim Lesen der aktuellen Betriebsart.");
            return -1;
        }
        GetClock().sleepMs(50);
    }
    return static_cast<int8_t>(e->GetValue(0));
}

// The cyclic PDO update is held off for the whole write, with 200 ms allowed before it. Afterwards
// it is restored to its previous setting, not simply switched on. The write of 0x6064 is polled
// for at most 100 × 10 ms = 1 s.
void CCANopenOD::DriveDoReferencing(int32_t position)
{
    const bool saved = g_bCyclicPdoUpdate.exchange(false);
    GetClock().sleepMs(200);
    if (CCANopenEntry* e = FindCANopenEntry(0x6064)) {
        writeObject(0x6064, 0, static_cast<uint32_t>(position));
        e->SetTransferState(TRANSFER_WRITE_REQUESTED);
        WakeWorker();
        for (int i = 0; i < 100 && e->GetTransferState() == TRANSFER_WRITE_REQUESTED; ++i)
            GetClock().sleepMs(10);
    }
    g_bCyclicPdoUpdate.store(saved);
}

uint16_t CCANopenOD::GetDriveParameterState(uint8_t selector)
{
    // Selector 0-3 names the objects written by SetDriveSpeed, SetDriveAcceleration,
    // SetDriveDeceleration and SetDriveTargetPosition. A larger selector, or a missing object,
    // gives 0.
    static const uint16_t objects[4] = {0x6081, 0x6083, 0x6084, 0x607A};
    if (selector > 3)
        return 0;
    CCANopenEntry* e = FindCANopenEntry(objects[selector]);
    return e ? e->GetTransferStateWord() : 0;
}

// Each factor is -1 when its object is missing or its divisor is 0.
double CCANopenOD::GetPositionFactor() { return factor(0x6093); }
double CCANopenOD::GetVelocityEncoderFactor() { return factor(0x6094); }
double CCANopenOD::GetVelocityFactor1() { return factor(0x6095); }
double CCANopenOD::GetVelocityFactor2() { return factor(0x6096); }
double CCANopenOD::GetAccelerationFactor() { return factor(0x6097); }
double CCANopenOD::GetPositionEncoderResolution() { return factor(0x608F); }
double CCANopenOD::GetVelocityEncoderResolution() { return factor(0x6090); }

// -1 when the slave has no object 0x6073.
int32_t CCANopenOD::GetDriveMaxCurrent() { return FindCANopenEntry(0x6073) ? objectValue(0x6073) : -1; }
void CCANopenOD::SetDriveMaxCurrent(int32_t value) { writeObject(0x6073, 0, static_cast<uint32_t>(value)); }

double CCANopenOD::GetDriveMaxProfileVelocity()
{
    return FindCANopenEntry(0x607F) ? objectValue(0x607F) : kDefaultMaxVelocity;
}

// A slave named "KPLX" always gets kDefaultMaxRamp, even when it has 0x60C5.
double CCANopenOD::GetDriveMaxAccelerationLimit()
{
    return FindCANopenEntry(0x60C5) && GetSlaveDeviceName() != "KPLX" ? objectValue(0x60C5) : kDefaultMaxRamp;
}

double CCANopenOD::GetDriveMaxDecelerationLimit()
{
    return FindCANopenEntry(0x60C6) && GetSlaveDeviceName() != "KPLX" ? objectValue(0x60C6) : kDefaultMaxRamp;
}

namespace {

// Min and SoftMin select subindex 1; Max and SoftMax select subindex 2. The soft limits come from
// 0x607D and the others from 0x607B.
enum class Limit { Min, Max, SoftMin, SoftMax };

// An update is requested unless a write is pending. The value already held is returned as signed
// 32 bits without waiting, and -1 is returned when the object is missing.
double limitOf(CCANopenOD& od, Limit which)
{
    const bool soft = which == Limit::SoftMin || which == Limit::SoftMax;
    const uint8_t subindex = (which == Limit::Min || which == Limit::SoftMin) ? 1 : 2;
    CCANopenEntry* e = od.FindCANopenEntry(soft ? 0x607D : 0x607B);
    if (!e)
        return -1.0;
    e->SetSubindex(subindex);
    if (e->GetTransferState() != TRANSFER_WRITE_REQUESTED)
        e->RequestUpdate();
    const auto value = static_cast<int32_t>(e->GetValue(subindex));
    if (GetTraceLevel() >= 5) {
        switch (which) {
        case Limit::Min: Trace("\r\nGetDrivePositionLimitMin(): value=%d , retry=%d", value, 0); break;
        case Limit::Max: Trace("\r\nGetDrivePositionLimitMax(): value=%d , retry=%d", value, 0); break;
        case Limit::SoftMin: Trace("\r\nGetDrivePositionSoftwareLimitMin(): value=%d, retry=%d", value, 0); break;
        case Limit::SoftMax: Trace("\r\nGetDrivePositionSoftwareLimitMax(): value=%d, retry=%d", value, 0); break;
        }
    }
    return value;
}

} // namespace

double CCANopenOD::GetDrivePositionLimitMin()
{
    return limitOf(*this, Limit::Min);
}

double CCANopenOD::GetDrivePositionLimitMax()
{
    return limitOf(*this, Limit::Max);
}

double CCANopenOD::GetDrivePositionSoftwareLimitMin()
{
    return limitOf(*this, Limit::SoftMin);
}

double CCANopenOD::GetDrivePositionSoftwareLimitMax()
{
    return limitOf(*this, Limit::SoftMax);
}

namespace {

// The value is truncated toward zero: 1234.9 becomes 1234 and -1234.9 becomes -1234.
void setLimit(CCANopenOD& od, uint16_t index, uint8_t subindex, double value)
{
    CCANopenEntry* e = od.FindCANopenEntry(index);
    if (!e)
        return;
    const auto v = static_cast<uint32_t>(static_cast<int32_t>(value));
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
    e->SetSubindex(subindex);
    e->SetValue(subindex, bytes, true, true);
    // Waits while the entry stays TRANSFER_WRITE_REQUESTED, at most 20 × 50 ms = 1 s. Nothing is
    // reported if it does not change.
    for (int i = 0; i < 20 && e->GetTransferState() == TRANSFER_WRITE_REQUESTED; ++i)
        od.GetClock().sleepMs(50);
}

} // namespace

void CCANopenOD::SetDrivePositionLimitMin(double value) { setLimit(*this, 0x607B, 1, value); }
void CCANopenOD::SetDrivePositionLimitMax(double value) { setLimit(*this, 0x607B, 2, value); }
void CCANopenOD::SetDrivePositionSoftwareLimitMin(double value) { setLimit(*this, 0x607D, 1, value); }
void CCANopenOD::SetDrivePositionSoftwareLimitMax(double value) { setLimit(*this, 0x607D, 2, value); }

// The velocity is in percent of the maximum profile velocity. With a maximum of 30000, an actual
// value of 20 gives 0.067 %, which counts as standing still.
bool CCANopenOD::IsDriveMoving() { return std::fabs(GetDriveVelocityActualValue()) > 0.1; }

void CCANopenOD::HaltDrive() { sendDSP402CommandStateMachine(10); }

// 0x6081 as a percentage of 0x607F: 1500 out of 30000 gives 5. It returns 0 when either object is
// missing or the maximum is 0.
double CCANopenOD::GetDriveProfileVelocityPercent()
{
    if (!FindCANopenEntry(0x6081) || !FindCANopenEntry(0x607F) || objectValue(0x607F) == 0)
        return 0.0;
    requestRead(0x6081);
    return objectValue(0x6081) * 100.0 / objectValue(0x607F);
}

double CCANopenOD::GetDrivePositionActualValue()
{
    requestRead(0x6064);
    return objectValue(0x6064);
}

double CCANopenOD::GetDriveTargetPosition() { return objectValue(0x607A); }

// The maximum may be kDefaultMaxVelocity when the slave has no 0x607F.
double CCANopenOD::GetDriveVelocityActualValue()
{
    if (!FindCANopenEntry(0x606C))
        return 0.0;
    requestRead(0x606C);
    const double max = GetDriveMaxProfileVelocity();
    return max == 0.0 ? 0.0 : objectValue(0x606C) * 100.0 / max;
}

float CCANopenOD::GetDriveCurrentActualValue()
{
    CCANopenEntry* e = FindCANopenEntry(0x6078);
    if (!e)
        return 0.0f;
    requestRead(0x6078);
    // Taken as signed 16 bits whatever the entry's size.
    return static_cast<int16_t>(e->GetValue(0));
}

float CCANopenOD::GetDriveMaxCurrentReal()
{
    if (!FindCANopenEntry(0x6073))
        return 0.0f;
    requestRead(0x6073);
    return static_cast<float>(objectValue(0x6073));
}

float CCANopenOD::GetDriveTemperature()
{
    if (!FindCANopenEntry(0x2E02))
        return 0.0f;
    requestRead(0x2E02, 2);
    return static_cast<float>(objectValue(0x2E02, 2));
}

void CCANopenOD::WriteControlWord(uint16_t value) { SetSTW(value, false); }

void CCANopenOD::SetDriveTargetPosition(double position, int32_t /*flag*/)
{
    // Truncated toward zero. The flag is ignored.
    const auto target = static_cast<int32_t>(position);
    writeObject(0x607A, 0, static_cast<uint32_t>(target));
    if (GetTraceLevel() >= 1)
        Trace("\r\nCCANopenOD::SetDriveTargetPosition(): targetPosition = %d", target);
}

void CCANopenOD::SetDriveSpeed(double percent, int32_t /*flag*/)
{
    const double max = FindCANopenEntry(0x607F) ? objectValue(0x607F) : kDefaultMaxVelocity;
    // For example, 50 % of 30000 gives 15000 in 0x6081.
    const auto speed = static_cast<int32_t>(max * percent / 100.0);
    writeObject(0x6081, 0, static_cast<uint32_t>(speed));
    Trace("\r\nCCANopenOD::SetDriveSpeed(): m_slaveDeviceName=%s, speedProzent = %f, valueMax=%d, speed=%d",
          GetSlaveDeviceName().c_str(), percent, static_cast<int32_t>(max), speed);
}

void CCANopenOD::SetDrivePVTargetSpeed(double percent)
{
    // -1 is not a speed here. It switches to operation mode 3 and clears bit 8. Checking the mode
    // may block for up to 1 s, and a time-out (-1) also leads to mode 3 being written.
    if (percent == -1.0) {
        // Profile velocity mode itself needs the CiA 402 state machine.
        if (GetOperationMode() != 3)
            writeObject(0x6060, 0, 3);
        SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEFF), false);
        SetDriveState(DRIVE_STATE_VELOCITY_MODE);
        return;
    }
    const double max = FindCANopenEntry(0x607F) ? objectValue(0x607F) : kDefaultMaxVelocity;
    writeObject(0x60FF, 0, static_cast<uint32_t>(static_cast<int32_t>(max * percent / 100.0)));
}

void CCANopenOD::SetDriveAcceleration(int16_t percent, int32_t /*flag*/)
{
    const int32_t max = static_cast<int32_t>(GetDriveMaxAccelerationLimit());
    // Computed in 64 bits because an int16 percentage times the limit can exceed int32: 200000 ×
    // 32767 is about 6.5e9. 25 % of 200000 gives 50000.
    const int32_t acc = static_cast<int32_t>(static_cast<int64_t>(max) * percent / 100);
    writeObject(0x6083, 0, static_cast<uint32_t>(acc));
    Trace("\r\nCCANopenOD::SetDriveAcceleration(): m_slaveDeviceName=%s, accProzent = %d, valueMax=%d, acc=%d",
          GetSlaveDeviceName().c_str(), percent, max, acc);
}

void CCANopenOD::SetDriveDeceleration(int16_t percent, int32_t /*flag*/)
{
    const int32_t max = static_cast<int32_t>(GetDriveMaxDecelerationLimit());
    const int32_t dec = static_cast<int32_t>(static_cast<int64_t>(max) * percent / 100);
    writeObject(0x6084, 0, static_cast<uint32_t>(dec));
    Trace("\r\nCCANopenOD::SetDriveDeceleration(): m_slaveDeviceName=%s, decProzent = %d, valueMax=%d, acc=%d",
          GetSlaveDeviceName().c_str(), percent, max, dec);
}

void CCANopenOD::SetDriveJogDeceleration(int16_t percent) { SetDriveDeceleration(percent, 0); }
void CCANopenOD::SetDriveJogAcceleration(int16_t percent) { SetDriveAcceleration(percent, 0); }
void CCANopenOD::SetDriveJogVelocoty(int16_t percent) { SetDriveSpeed(percent, 0); }

void CCANopenOD::SetDriveJogging(bool on, uint8_t direction)
{
    // Bit 0 holds on/off and bits 8 and up hold the direction: on with direction 1 is 0x0101.
    // Repeating the last request does nothing.
    const auto request = static_cast<uint16_t>((on ? 1 : 0) | (direction << 8));
    if (request == m_lastJogRequest)
        return;
    m_lastJogRequest = request;
    if (!on) {
        SetSTW(static_cast<uint16_t>((GetSTW() & 0xFFEF) | 0x0100), false);
        return;
    }
    m_bFaultSubstate.store(0);
    m_bHoldOperationEnabled.store(false);
    // Direction 0 drives toward the lower software limit, and any other direction toward the upper
    // one. The target is written before command 8 raises bit 4.
    SetDriveTargetPosition(direction == 0 ? GetDrivePositionSoftwareLimitMin() : GetDrivePositionSoftwareLimitMax(), 0);
    // Clearing bit 4 first, with waiting, makes command 8 move bit 4 from 0 to 1.
    SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEEF), true);
    sendDSP402CommandStateMachine(8);
}

void CCANopenOD::StartDriveTraversingTask()
{
    SetSTW(static_cast<uint16_t>(GetSTW() & 0xFEEF), true);
    // The latch is cleared before the state is read. A fault that is still present therefore runs
    // the fault reaction in GetDSP402State again, and the drive state is then not set to
    // traversing.
    m_bFaultSubstate.store(0);
    const int code = GetDSP402State();
    // State 4 gets command 4 and states 5 and 7 get command 3. Any other state gets no command.
    if (code == 4)
        sendDSP402CommandStateMachine(4);
    else if (code == 5 || code == 7)
        sendDSP402CommandStateMachine(3);
    if (code != 9)
        SetDriveState(DRIVE_STATE_TRAVERSING);
}

void CCANopenOD::FinishDriveTask()
{
    sendDSP402CommandStateMachine(3);
    SetDriveState(DRIVE_STATE_TRAVERSING_TASK_DONE);
}

void CCANopenOD::ResetDriveTask()
{
    sendDSP402CommandStateMachine(10);
    // Command 5 starts from the word command 10 just stored: 0x000F becomes 0x010F and then
    // 0x0107.
    sendDSP402CommandStateMachine(5);
    SetDriveState(DRIVE_STATE_IDLE);
}

// Always 1, whatever the slave.
uint8_t CCANopenOD::GetDrivePositionUnit() { return 1; }
