// The abstract back-end. Each back-end drives one family of vendor CAN
// driver libraries, exists once for the life of the library, and keeps its
// last error in its driver's own numbering, translated by error().
#pragma once
#include "candriver/DriverLibrary.h"
#include "candriver/gtaldrv.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace gtal {

class OifBase {
public:
    virtual ~OifBase();
    OifBase(const OifBase&) = delete;
    OifBase& operator=(const OifBase&) = delete;

    virtual int32_t driverType() = 0;
    virtual const char* driverName() = 0;
    virtual const char* interfaceTypeName() const = 0;
    // Fills the version words (1-4, and 5 where the back-end has one).
    virtual int32_t getVersion(DriverVersionInfo* info) = 0;
    // The initialisation latch; testOnly loads and resolves, then unloads.
    int32_t boardInit(bool testOnly);
    virtual int32_t shutDown();
    virtual uint32_t lock() = 0;
    virtual uint32_t lockPort(uint32_t port) = 0;
    virtual int32_t unlock(uint32_t handle) = 0;
    virtual int32_t setAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd,
                                        uint32_t maskXtd) = 0;
    virtual int32_t measureInit(uint32_t handle, uint32_t bitRate) = 0;
    virtual int32_t measureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1) = 0;
    virtual int32_t measureStart(uint32_t handle) = 0;
    virtual int32_t measureStop(uint32_t handle) = 0;
    virtual int32_t sendMessage(uint32_t handle, const CanMessage* msg) = 0;
    virtual int32_t getMessage(uint32_t handle, CanMessage* msg) = 0;
    // The last failure of the calling thread, in the common code set.
    int32_t error(uint32_t handle);
    virtual int32_t setNotification(uint32_t handle, const int* eventFd);
    virtual int32_t setInterface(const char* driverLibrary, const char* section, uint32_t reserved);
    virtual int32_t testDriver(const char* driverLibrary, const char* section, uint32_t reserved,
                               DriverVersionInfo* info);

    bool initialised() const { return m_initialised; }
    // Whether the first start of the driver was tried (under the library's
    // exclusive lock), and that start: callers holding only the shared lock
    // must not start the driver themselves.
    bool startAttempted() const { return m_attempted; }
    void startOnce() { ensureOpen(); }
    const std::string& libraryName() const { return m_library; }
    const std::string& sectionName() const { return m_section; }

protected:
    // slot: the back-end's place in the trial order (0-based), which keys
    // its per-thread last error; nothing: its "nothing to report" code.
    OifBase(const char* traceName, int slot, int32_t nothing);

    // Back-end specifics of the latch.
    virtual bool acceptsName(const std::string& name) const; // not a Linux driver value
    virtual bool loadDriver();                               // default: load m_library into m_lib
    virtual bool resolve() = 0;                              // all required functions found
    virtual bool openDriver() = 0;                           // the driver's own opening
    virtual void closeDriver() = 0;                          // only called when it was opened
    virtual void unloadDriver();                             // default: forget entry points and unload
    virtual void forgetEntryPoints() = 0;
    virtual void clearFilter() {}

    // The driver is open: the latch answers, initialising once if needed.
    bool ensureOpen();

    // The driver's own code, translated by translate() when asked.
    void setError(int32_t native);
    // A code of the common set, handed on unchanged.
    void setCommonError(int32_t code);
    int32_t lastError() const;
    virtual int32_t translate(int32_t native) = 0;

    const char* m_trace;
    std::string m_section;
    std::string m_library;
    uint32_t m_reserved = 0;
    DriverLibrary m_lib;
    bool m_attempted = false;
    bool m_initialised = false;
    bool m_opened = false;

private:
    int m_slot;
    std::atomic<int32_t> m_sharedError;
};

// The [Special] Baudrate override of every bit-rate set-up by value: the
// rate to use, with the information box when the override applies.
uint32_t specialBaudrate(uint32_t requested);

// DUZUVA.INI in the Windows folder.
std::string profilePath();

// Copies text into a fixed buffer, always terminated.
void copyText(char* dst, size_t size, const std::string& text);

} // namespace gtal
