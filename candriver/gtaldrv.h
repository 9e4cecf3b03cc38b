/* The generic CAN port interface of libgtaldrv.so.
 *
 * Two function families over one machinery: the generic gtal... family and
 * the port-driver-compatible tal... family (the library is also installed
 * as TALDRV32.so for programs written against a port driver). Plain C
 * linkage; results are 32-bit; handles are the values gtalLock/talLock
 * give back.
 *
 * Calling order: gtalSetInterface -> gtalBoardInit (talBoardInit does both)
 * -> gtalLock / gtalLockPort -> [gtalSetAcceptanceFilter] -> gtalMeasureInit
 * or gtalMeasureInitBtr -> gtalMeasureStart -> gtalSendMessage /
 * gtalGetMessage / gtalError ... -> gtalMeasureStop -> gtalUnlock ->
 * gtalShutDown.
 *
 * Driver names: a bare file name ("PCAN_USB.so"; a Windows name such as
 * "nexdrvms.dll" is taken as "nexdrvms.so") is looked up in the folder of
 * libgtaldrv.so first, then by the dynamic loader's search; a name with a
 * slash is a path. "socketcan:IFACE" and "socketcand:HOST:PORT/BUS" select
 * the Linux back-ends.
 */
#ifndef TAMSEL_CANDRIVER_GTALDRV_H
#define TAMSEL_CANDRIVER_GTALDRV_H

#include <stddef.h>
#include <stdint.h>

#include "candriver/CanMessage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version record filled by gtalGetVersion and gtalTestDriver.
 *
 * The record of the 32-bit original held its text pointers in 4-byte
 * slots; this is the layout of this library, pointers in 8-byte slots:
 *
 *   offset size field              written when size >= offset + size
 *    0      4   size               always (in: bytes available, out: the
 *                                  smaller of that and 152; the record is
 *                                  zero-filled up to the new size first)
 *    4      4   version[0]         back-end specific; 522 (0x020A) is this
 *    8      4   version[1]         library's own version 2.10
 *   12      4   version[2]
 *   16      4   version[3]
 *   20      4   version5           Softing back-end only
 *   24      8   interfaceTypeName  text of gtalInterfaceTypeName
 *   32      8   driverName         text of gtalDriverName
 *   40     32   reserved           always zero
 *   72     80   foundInterfaces    gtalTestDriver only: the interface type
 *                                  names of the back-ends that could load
 *                                  the tested library, in trial order,
 *                                  then null pointers
 *  152          (end)
 *
 * The texts belong to the library and stay valid while it is loaded and
 * the back-end is not initialised again. */
#define GTAL_VERSIONINFO_MAX 152u
#define GTAL_FOUND_MAX 10

typedef struct DriverVersionInfo {
    uint32_t size;
    uint32_t version[4];
    uint32_t version5;
    const char* interfaceTypeName;
    const char* driverName;
    uint32_t reserved[8];
    const char* foundInterfaces[GTAL_FOUND_MAX];
} DriverVersionInfo;

/* talGetVersion: three 16-bit words. */
typedef struct TalVersion {
    uint16_t word[3];
} TalVersion;

/* Common error codes of gtalError (texts: gtalErrorText). 1 also means
 * "nothing to report". */
enum {
    GTAL_ERR_INIT_TIMEOUT = 0,
    GTAL_ERR_RX_EMPTY = 1,
    GTAL_ERR_TX_FULL = 2,
    GTAL_ERR_TIMEOUT = 4,
    GTAL_ERR_NOT_IMPLEMENTED = 11,
    GTAL_ERR_ALREADY_INIT = 15,
    GTAL_ERR_RX_OVERRUN = 101,
    GTAL_ERR_BUS_OFF = 102,
    GTAL_ERR_ERROR_PASSIVE = 103,
    GTAL_ERR_ERROR_ACTIVE = 104,
    GTAL_ERR_RX_REGISTER_OVERRUN = 105,
    GTAL_ERR_CONTROLLER_MISSING = 113,
    GTAL_ERR_ERROR_WARNING = 115,
    GTAL_ERR_PEAK_PARAMETER = 250,
    GTAL_ERR_PEAK_NO_MESSAGE = 251,
    GTAL_ERR_PEAK_OTHER = 252,
    GTAL_ERR_OTHER = 455,
    GTAL_ERR_FIRMWARE = 501,
    GTAL_ERR_FILE_ACCESS = 502,
    GTAL_ERR_NO_MEMORY = 3001,
    GTAL_ERR_LOCKED = 3010,
    GTAL_ERR_INVALID_HANDLE = 3011,
    GTAL_ERR_NOT_SUPPORTED = 3012,
    GTAL_ERR_NO_BACKEND = 3016
};

/* ---- generic family ---- */
int32_t gtalSetInterface(const char* driverLibrary, const char* sectionName, uint32_t reserved);
int32_t gtalTestDriver(const char* driverLibrary, const char* sectionName, uint32_t reserved, DriverVersionInfo* info);
int32_t gtalBoardInit(void);
int32_t gtalShutDown(void);
int32_t gtalDriverType(void);
const char* gtalDriverName(void);
const char* gtalInterfaceTypeName(void);
int32_t gtalGetVersion(DriverVersionInfo* info);
uint32_t gtalLock(void);
uint32_t gtalLockPort(uint32_t port);
int32_t gtalUnlock(uint32_t handle);
int32_t gtalSetAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd);
int32_t gtalMeasureInit(uint32_t handle, uint32_t bitRate);
int32_t gtalMeasureInitBtr(uint32_t handle, uint32_t btr0, uint32_t btr1);
int32_t gtalMeasureStart(uint32_t handle);
int32_t gtalMeasureStop(uint32_t handle);
int32_t gtalSendMessage(uint32_t handle, const CanMessage* message);
int32_t gtalGetMessage(uint32_t handle, CanMessage* message);
/* The last failure of the calling thread on this port, in the common code
 * set: a failed send on one thread is not hidden by a receive on another. */
int32_t gtalError(uint32_t handle);
/* eventFd: address of an eventfd(2) descriptor owned by the caller; the
 * driver adds 1 to it whenever its receive queue holds a frame. 0 with
 * error 11 when the back-end cannot signal; the caller then polls. */
int32_t gtalSetNotification(uint32_t handle, const int* eventFd);

/* ---- port-driver-compatible family ---- */
int32_t talBoardInit(void);
int32_t talDriverType(void);
const char* talDriverName(void);
int32_t talGetVersion(TalVersion* version);
int32_t talShutDown(void);
uint32_t talLock(void);
int32_t talUnlock(uint32_t handle);
int32_t talSetAcceptanceFilter(uint32_t handle, uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd);
int32_t talMeasureInit(uint32_t handle);
int32_t talMeasureStart(uint32_t handle);
int32_t talMeasureStop(uint32_t handle);
int32_t talSendMessage(uint32_t handle, const CanMessage* message);
int32_t talGetMessage(uint32_t handle, CanMessage* message);
int32_t talError(uint32_t handle);
const char* talGetIniSectionName(void);

/* Function pointer types of the tal... family, for programs that bind a
 * port driver by name at run time. */
typedef int32_t (*PFN_talBoardInit)(void);
typedef int32_t (*PFN_talDriverType)(void);
typedef const char* (*PFN_talDriverName)(void);
typedef int32_t (*PFN_talGetVersion)(TalVersion*);
typedef int32_t (*PFN_talShutDown)(void);
typedef uint32_t (*PFN_talLock)(void);
typedef int32_t (*PFN_talUnlock)(uint32_t);
typedef int32_t (*PFN_talSetAcceptanceFilter)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
typedef int32_t (*PFN_talMeasureInit)(uint32_t);
typedef int32_t (*PFN_talMeasureStart)(uint32_t);
typedef int32_t (*PFN_talMeasureStop)(uint32_t);
typedef int32_t (*PFN_talSendMessage)(uint32_t, const CanMessage*);
typedef int32_t (*PFN_talGetMessage)(uint32_t, CanMessage*);
typedef int32_t (*PFN_talError)(uint32_t);
typedef const char* (*PFN_talGetIniSectionName)(void);

#ifdef __cplusplus
}
static_assert(sizeof(void*) == 8, "the record layout below is the 64-bit one");
static_assert(offsetof(DriverVersionInfo, version) == 4, "DriverVersionInfo layout");
static_assert(offsetof(DriverVersionInfo, version5) == 20, "DriverVersionInfo layout");
static_assert(offsetof(DriverVersionInfo, interfaceTypeName) == 24, "DriverVersionInfo layout");
static_assert(offsetof(DriverVersionInfo, driverName) == 32, "DriverVersionInfo layout");
static_assert(offsetof(DriverVersionInfo, reserved) == 40, "DriverVersionInfo layout");
static_assert(offsetof(DriverVersionInfo, foundInterfaces) == 72, "DriverVersionInfo layout");
static_assert(sizeof(DriverVersionInfo) == GTAL_VERSIONINFO_MAX, "DriverVersionInfo size");
static_assert(sizeof(TalVersion) == 6, "TalVersion is three 16-bit words");
#endif

#endif
