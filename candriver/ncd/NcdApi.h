/* The function set of the maker's ncd CAN driver as this system calls it.
 * Signatures and records are this project's own; the simulated driver in
 * sim/vendor implements them. The same set exists with upper-case names
 * (NCDOPENDRIVER, ...) in the pascal build of the driver. */
#ifndef TAMSEL_CANDRIVER_NCDAPI_H
#define TAMSEL_CANDRIVER_NCDAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver status codes (the driver's own numbering). */
enum {
    NCD_SUCCESS = 0,
    NCD_ERR_QUEUE_EMPTY = 10,
    NCD_ERR_QUEUE_FULL = 11,
    NCD_ERR_TX_NOT_POSSIBLE = 12,
    NCD_ERR_NO_LICENSE = 101,
    NCD_ERR_WRONG_PARAMETER = 110,
    NCD_ERR_TWICE_REGISTER = 131,
    NCD_ERR_INVALID_CHAN_INDEX = 111,
    NCD_ERR_INVALID_ACCESS = 112,
    NCD_ERR_PORT_IS_OFFLINE = 113,
    NCD_ERR_CHAN_IS_ONLINE = 116,
    NCD_ERR_NOT_IMPLEMENTED = 117,
    NCD_ERR_INVALID_PORT = 118,
    NCD_ERR_HW_NOT_READY = 120,
    NCD_ERR_CMD_TIMEOUT = 121,
    NCD_ERR_HW_NOT_PRESENT = 129,
    NCD_ERR_PORT_LOCKED = 255,
    NCD_ERR_INVALID_HANDLE = 155,
    NCD_ERR_CANNOT_OPEN_DRIVER = 201
};

#define NCD_MAX_CHANNELS 99

/* One driver channel: 52 bytes. */
typedef struct NcdChannelConfig {
    char name[32];
    uint32_t hwType;
    uint32_t hwIndex;
    uint32_t hwChannel;
    uint32_t channelIndex;
    uint32_t channelMask;
} NcdChannelConfig;

/* Bit timing by segment lengths. */
typedef struct NcdChipParams {
    uint32_t bitRate;
    uint8_t sjw;
    uint8_t tseg1;
    uint8_t tseg2;
    uint8_t sam;
} NcdChipParams;

/* Event tags. */
enum { NCD_EV_RECEIVE_MSG = 1, NCD_EV_CHIP_STATE = 4, NCD_EV_TIMER = 8, NCD_EV_TRANSMIT_MSG = 10 };
/* Message flags. */
enum { NCD_MSG_OVERRUN = 0x01, NCD_MSG_REMOTE = 0x10, NCD_MSG_TX_ACK = 0x40, NCD_MSG_TX_REQUEST = 0x80 };
/* Chip state bits (bus status of a chip state event). */
enum {
    NCD_CHIP_BUSOFF = 0x01,
    NCD_CHIP_ERROR_PASSIVE = 0x02,
    NCD_CHIP_ERROR_WARNING = 0x04,
    NCD_CHIP_ERROR_ACTIVE = 0x08
};
/* Bit 31 of a message identifier: extended frame. */
#define NCD_EXT_ID 0x80000000u

typedef struct NcdEvent {
    uint8_t tag;
    uint8_t channelIndex;
    uint16_t reserved;
    uint32_t timeStamp;
    union {
        struct {
            uint32_t id;
            uint16_t flags;
            uint16_t dlc;
            uint8_t data[8];
        } msg;
        struct {
            uint8_t busStatus;
            uint8_t txErrorCounter;
            uint8_t rxErrorCounter;
        } chipState;
    } tagData;
} NcdEvent;

typedef int32_t NcdStatus;
typedef int32_t NcdPort;

typedef NcdStatus (*PFN_ncdOpenDriver)(void);
typedef NcdStatus (*PFN_ncdCloseDriver)(void);
/* channels null: only the count. */
typedef NcdStatus (*PFN_ncdGetDriverConfig)(uint32_t* channelCount, NcdChannelConfig* channels);
typedef NcdStatus (*PFN_ncdGetApplConfig)(const char* appName, uint32_t appChannel, uint32_t* hwType, uint32_t* hwIndex,
                                          uint32_t* hwChannel);
typedef NcdStatus (*PFN_ncdSetApplConfig)(const char* appName, uint32_t appChannel, uint32_t hwType, uint32_t hwIndex,
                                          uint32_t hwChannel);
/* -1 when no such channel. */
typedef int32_t (*PFN_ncdGetChannelIndex)(uint32_t hwType, uint32_t hwIndex, uint32_t hwChannel);
typedef uint32_t (*PFN_ncdGetChannelMask)(uint32_t hwType, uint32_t hwIndex, uint32_t hwChannel);
typedef NcdStatus (*PFN_ncdOpenPort)(NcdPort* port, const char* userName, uint32_t accessMask, uint32_t* permissionMask,
                                     uint32_t rxQueueSize);
typedef NcdStatus (*PFN_ncdSetChannelMode)(NcdPort port, uint32_t mask, int32_t tx, int32_t txrq);
typedef NcdStatus (*PFN_ncdSetChannelOutput)(NcdPort port, uint32_t mask, int32_t mode);
typedef NcdStatus (*PFN_ncdSetChannelTransceiver)(NcdPort port, uint32_t mask, int32_t type, int32_t lineMode,
                                                  int32_t resNet);
typedef NcdStatus (*PFN_ncdSetChannelParams)(NcdPort port, uint32_t mask, const NcdChipParams* params);
typedef NcdStatus (*PFN_ncdSetChannelParamsC200)(NcdPort port, uint32_t mask, uint8_t btr0, uint8_t btr1);
typedef NcdStatus (*PFN_ncdSetChannelBitrate)(NcdPort port, uint32_t mask, uint32_t bitRate);
/* idRange 1: standard identifiers, 2: extended (code and mask carry bit 31). */
typedef NcdStatus (*PFN_ncdSetChannelAcceptance)(NcdPort port, uint32_t mask, uint32_t code, uint32_t codeMask,
                                                 int32_t idRange);
typedef NcdStatus (*PFN_ncdSetTimerRate)(NcdPort port, uint32_t rate);
typedef NcdStatus (*PFN_ncdResetClock)(NcdPort port);
/* eventFd: address of an eventfd the driver signals when events queue up. */
typedef NcdStatus (*PFN_ncdSetNotification)(NcdPort port, const int* eventFd, int32_t queueLevel);
typedef NcdStatus (*PFN_ncdTransmit)(NcdPort port, uint32_t mask, NcdEvent* event);
typedef NcdStatus (*PFN_ncdReceive1)(NcdPort port, NcdEvent* event);
typedef NcdStatus (*PFN_ncdReceive)(NcdPort port, uint32_t* count, NcdEvent* events);
typedef NcdStatus (*PFN_ncdRequestChipState)(NcdPort port, uint32_t mask);
typedef NcdStatus (*PFN_ncdFlushTransmitQueue)(NcdPort port, uint32_t mask);
typedef NcdStatus (*PFN_ncdFlushReceiveQueue)(NcdPort port);
typedef NcdStatus (*PFN_ncdGetReceiveQueueLevel)(NcdPort port, int32_t* level);
typedef NcdStatus (*PFN_ncdGetState)(NcdPort port);
typedef NcdStatus (*PFN_ncdActivateChannel)(NcdPort port, uint32_t mask);
typedef NcdStatus (*PFN_ncdDeactivateChannel)(NcdPort port, uint32_t mask);
typedef NcdStatus (*PFN_ncdClosePort)(NcdPort port);
/* Driver version words of a channel (version, driver build, firmware). */
typedef NcdStatus (*PFN_ncdGetChannelVersion)(uint32_t channelIndex, uint32_t* version3);

#ifdef __cplusplus
}
static_assert(sizeof(NcdChannelConfig) == 52, "a channel record is 52 bytes");
#endif

#endif
