// The stack's view of a CAN port: the few operations of the port-driver
// binding, so that the stack runs the same over the real port library
// (TalCanPort), or an in-process fake bus in tests (FakeCanBus).
#pragma once
#include <cstdint>
#include <functional>

#include "candriver/CanMessage.h"

namespace canopen {

class CanPort {
public:
    virtual ~CanPort() = default;

    // LoadPortDriver: unloads what was loaded, loads and initialises the
    // driver. ready() tells whether the driver can be used; loadError()
    // is 17 when the library itself could not be loaded, else 0.
    virtual void load() = 0;
    // ClosePort followed by UnloadPortDriver.
    virtual void unload() = 0;
    virtual bool loaded() const = 0;
    virtual bool ready() const = 0;
    virtual int loadError() const = 0;

    // ApplyBaudrate: stops and closes the port, sets the bit rate, takes a
    // port and starts it. True when the port is online afterwards.
    virtual bool open(uint32_t kbitPerSecond) = 0;
    // ClosePort: stop and release the port, if one is held.
    virtual void close() = 0;
    virtual bool online() const = 0;

    // True when the frame was taken for sending.
    virtual bool send(const CanMessage& message) = 0;
    // One received frame; waits up to timeoutMs for one (0: only looks).
    virtual bool receive(CanMessage& message, uint32_t timeoutMs) = 0;
    // The port's last error in the common code set (1: nothing to report,
    // 101/105 receive overrun, 102 bus off, 103 error passive, 104 active).
    virtual int32_t error() = 0;

    // Whoever waits for received frames: notify is called, from whatever
    // thread the frame arrives on (the caller's own included), after a
    // frame became ready for receive(); a call may also come without one.
    // An empty function ends the calls; once this returns, none is in
    // progress any more. A port that cannot tell ignores it.
    virtual void setReceiveNotifier(std::function<void()> notify) { (void)notify; }
    // Whether the port calls the notifier for every frame it receives now
    // (it may depend on the driver the port opened); false: the waiter
    // must look again by itself.
    virtual bool signalsReceive() const { return false; }
};

} // namespace canopen
