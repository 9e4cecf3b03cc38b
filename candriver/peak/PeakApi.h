/* The PEAK dongle and USB library function set as this system calls it.
 * Signatures and records are this project's own; the simulated libraries
 * in sim/vendor implement them. The USB library's CAN_Init takes the bus
 * timing word and the message type; the parallel dongle's also the
 * hardware type, I/O port and interrupt. */
#ifndef TAMSEL_CANDRIVER_PEAKAPI_H
#define TAMSEL_CANDRIVER_PEAKAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
enum {
    PCAN_MSGTYPE_STANDARD = 0x00,
    PCAN_MSGTYPE_RTR = 0x01,
    PCAN_MSGTYPE_EXTENDED = 0x02,
    PCAN_MSGTYPE_STATUS = 0x80
};
/* CAN_Init message type: which frames the adapter accepts. */
enum { PCAN_INIT_TYPE_ST = 0, PCAN_INIT_TYPE_EX = 1 };
/* Parallel dongle hardware types. */
enum { PCAN_HW_DONGLE_SJA = 5, PCAN_HW_DONGLE_SJA_EPP = 6 };

/* Status bits. */
enum {
    PCAN_ERR_OK = 0x0000,
    PCAN_ERR_XMTFULL = 0x0001,
    PCAN_ERR_OVERRUN = 0x0002,
    PCAN_ERR_BUSLIGHT = 0x0004,
    PCAN_ERR_BUSHEAVY = 0x0008,
    PCAN_ERR_BUSOFF = 0x0010,
    PCAN_ERR_QRCVEMPTY = 0x0020,
    PCAN_ERR_QOVERRUN = 0x0040,
    PCAN_ERR_QXMTFULL = 0x0080,
    PCAN_ERR_REGTEST = 0x0100,
    PCAN_ERR_NOVXD = 0x0200,
    PCAN_ERR_RESOURCE = 0x2000,
    PCAN_ERR_ILLPARAMTYPE = 0x4000,
    PCAN_ERR_ILLPARAMVAL = 0x8000
};

typedef struct PcanMsg {
    uint32_t id;     /* 11 or 29 bits; for a status message the status bits */
    uint8_t msgType; /* PCAN_MSGTYPE_... */
    uint8_t len;
    uint8_t data[8];
} PcanMsg;

typedef uint32_t (*PFN_CAN_Init_Usb)(uint16_t btr0btr1, int32_t msgType);
typedef uint32_t (*PFN_CAN_Init_Dongle)(uint16_t btr0btr1, int32_t msgType, int32_t hwType, uint32_t ioPort,
                                        uint16_t interrupt);
typedef uint32_t (*PFN_CAN_Close)(void);
typedef uint32_t (*PFN_CAN_Status)(void);
typedef uint32_t (*PFN_CAN_Write)(const PcanMsg* msg);
typedef uint32_t (*PFN_CAN_Read)(PcanMsg* msg);
/* text: at least size bytes, always terminated. */
typedef uint32_t (*PFN_CAN_VersionInfo)(char* text, uint32_t size);
/* Optional: eventFd names an eventfd(2) descriptor of the caller that the
 * library adds 1 to whenever it queues a received message; a null pointer
 * ends that. A library without it is read by polling. */
typedef uint32_t (*PFN_CAN_SetRcvEvent)(const int* eventFd);

#ifdef __cplusplus
}
static_assert(sizeof(PcanMsg) == 16, "PcanMsg layout");
#endif

#endif
