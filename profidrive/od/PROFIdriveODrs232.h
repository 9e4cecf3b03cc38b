// The PROFIdrive directory over the serial link (bus interface 9): no bus
// scan and no slave selection; the worker opens the port and goes to the
// size read at once. The port and speed, taken when the worker starts, are
// those chosen for this directory (SetSerialPort: the start dialog), else
// those set for the next serial run (SetSerialInterface), else the
// remembered Recent values "ComInterface"/"ComSpeed", else /dev/ttyS0 at
// 9600 bit/s.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "profidrive/od/PROFIdriveOD.h"
#include "profidrive/serial/RS232.h"
#include "profidrive/serial/SerialExchange.h"
#include "profidrive/Profidrive.h"

inline constexpr uint8_t PD_BUS_INTERFACE_SERIAL = 9;
inline constexpr const char* PD_DEFAULT_SERIAL_PORT = "/dev/ttyS0";
inline constexpr uint32_t PD_DEFAULT_SERIAL_SPEED = 9600;

class CPROFIdriveODrs232 : public CPROFIdriveOD {
public:
    CPROFIdriveODrs232();
    ~CPROFIdriveODrs232() override;

    void shutDown() override;
    void FreeDll() override {}

    // Port and speed of this directory's run (before StartThread); the
    // port, speed and time-outs in force once the worker has started.
    void SetSerialPort(const std::string& port, uint32_t bitsPerSecond);
    const std::string& GetSerialPort() const { return m_port; }
    uint32_t GetSerialSpeed() const { return m_speed; }
    // The link's waits (tests shorten them); before StartThread.
    void SetLinkTimeouts(uint32_t ackTimeMs, uint32_t receiveWaitMs);
    profidrive::CRS232* Link() { return m_link.get(); }

    // The port and speed of the next serial run, for the whole process.
    static void SetSerialInterface(const std::string& port, uint32_t bitsPerSecond);
    static void ClearSerialInterface();

protected:
    uint8_t StartMaster() override;
    profidrive::DPV1Exchange& Exchange() override { return *m_exchange; }
    std::string SizeReadHint() const override;
    bool TakesSlaveAddressFromP918() const override { return true; }
    void AbandonExchange() override;
    // P968 and P100 in every pass, the others every fourth.
    bool ReadsCyclicallyThisPass(uint16_t pnu, uint32_t pass) const override;
    void TraceCyclicRead(uint32_t pass, uint16_t pnu) const override;
    void TraceCyclicWrite(const CPROFIdriveEntry& entry, uint16_t pnu) const override;

private:
    void resolvePort();

    bool m_portChosen = false;
    std::string m_port;
    uint32_t m_speed;
    uint32_t m_ackTimeMs = 4000;
    uint32_t m_receiveWaitMs = 1000;
    // Guards the link while the worker's start replaces it and the window
    // thread gives its exchange up.
    std::mutex m_linkLock;
    std::unique_ptr<profidrive::CRS232> m_link;
    std::unique_ptr<profidrive::SerialExchange> m_exchange;
};
