/* The CANopen tool interface of libgtaldrv.so: twelve COTI_ functions over
 * the generic gtal... family. One board at a time: COTI_InitBoard opens the
 * driver named in DUZUVA.INI, section "GTALCOTI", key "Driver" (default
 * "nexdrvms.dll"), locks its first port and starts a receive thread that
 * queues every received frame; COTI_InitCan sets the bit rate and starts
 * reception; COTI_ReadObj takes frames from the queue.
 *
 * Results: -1 before COTI_InitBoard (no board object yet), -254 when nothing
 * arrived in time, -255 for any other failure (after the error callback).
 *
 * Threads: the frame callback runs on the library's receive thread; the
 * error callback on the thread that met the error. Call the functions from
 * one client thread.
 *
 * Receive queue: 255 frames. A frame that finds it full is not queued and
 * is never counted by COTI_ReadObj; the loss sets bit 0 of the board status
 * (cleared by the next frame that is queued). COTI_ReadObj and
 * COTI_RequestObj sleep on the queue while they wait.
 */
#ifndef TAMSEL_CANDRIVER_COTI_H
#define TAMSEL_CANDRIVER_COTI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define COTI_NO_BOARD (-1)
#define COTI_TIMEOUT (-254)
#define COTI_FAILED (-255)
#define COTI_NO_INTERFACE (-4)

/* COTI_ReadObj: any identifier. */
#define COTI_ANY_ID (-1)

/* CAN status byte (COTI_ReadCanStatus). */
#define COTI_CAN_TX_FULL 0x08u
#define COTI_CAN_RX_REGISTER_OVERRUN 0x20u
#define COTI_CAN_ERROR_PASSIVE 0x40u
#define COTI_CAN_BUS_OFF 0x80u
/* Board status byte (first byte of COTI_ReadBoardStatus). */
#define COTI_BOARD_RX_OVERRUN 0x01u
#define COTI_BOARD_CAN_INITIALISED 0x10u

/* Error callback function codes. */
enum {
    COTI_FN_INITBOARD = 0,
    COTI_FN_CANCELBOARD = 1,
    COTI_FN_READBOARDINFO = 2,
    COTI_FN_READBOARDSTATUS = 3,
    COTI_FN_READCANINFO = 5,
    COTI_FN_READCANSTATUS = 6,
    COTI_FN_INITCAN = 7,
    COTI_FN_READOBJ = 8, /* also the receive thread */
    COTI_FN_TRANSMITOBJ = 9,
    COTI_FN_REQUESTOBJ = 10
};

#pragma pack(push, 1)
/* A frame as the COTI functions hand it out (18 bytes, packed). */
typedef struct CotiObj {
    uint32_t time; /* ms tick of arrival; filled only for the frame callback */
    uint32_t id;   /* as in CanMessage: bit 31 marks an extended frame */
    uint8_t flags; /* bits 0-3 data length code, bit 4 remote frame */
    uint8_t data[8];
    uint8_t zero; /* set to 0 by COTI_ReadObj */
} CotiObj;

/* COTI_ReadBoardInfo (67 bytes, packed). */
typedef struct CotiBoardInfo {
    uint16_t version3; /* version words of gtalGetVersion, after COTI_InitCan */
    uint16_t version2;
    uint16_t always17;
    uint16_t version1;
    uint8_t zero8;
    uint16_t zero9;
    char boardName[16]; /* "???" unless the driver kind is known */
    char vendor[40];
} CotiBoardInfo;

/* COTI_ReadCanInfo (14 bytes, packed). */
typedef struct CotiCanInfo {
    uint32_t controllerClass; /* 0, 1, 4 or 255 by driver kind */
    uint8_t btr0;             /* "BTR0"/"BTR1" of the kind's DUZUVA.INI section */
    uint8_t btr1;
    uint32_t idRange; /* 0xFFFF for controller class 0, else 0x1FFFFFFF */
    uint32_t zero;
} CotiCanInfo;
#pragma pack(pop)

/* queued: entries now in the receive queue; the record is valid during the call. */
typedef void (*COTI_FrameCallback)(int32_t queued, const CotiObj* obj);
/* text: the code's text (at most 63 characters, empty when it has none). */
typedef void (*COTI_ErrorCallback)(int32_t function, int32_t result, uint16_t code, const char* text);

int32_t COTI_InitBoard(int32_t unused, COTI_FrameCallback onFrame, COTI_ErrorCallback onError);
int32_t COTI_CancelBoard(int32_t handle);
/* bitRateCode: 1 800, 2 500, 3 250, 4 125, 5 50, 6 20, 7 10 kbit/s, any other 1000. */
int32_t COTI_InitCan(int32_t handle, int32_t bitRateCode, int32_t mode);
int32_t COTI_ReadBoardInfo(int32_t handle, CotiBoardInfo* info);
/* status[0]: board status byte, status[1]: 0. */
int32_t COTI_ReadBoardStatus(int32_t handle, uint8_t* status);
int32_t COTI_ReadCanInfo(int32_t handle, CotiCanInfo* info);
int32_t COTI_ReadCanStatus(int32_t handle, uint8_t* status);
int32_t COTI_ResetBoard(int32_t handle);
/* 0: no waiting (one look at the queue). */
int32_t COTI_SetTimeout(int32_t handle, int32_t timeoutMs);
/* Takes up to count (low 16 bits) frames; copies the last one whose
 * identifier is id (or any, COTI_ANY_ID) into obj. Number taken, or -254. */
int32_t COTI_ReadObj(int32_t handle, int32_t id, int32_t count, CotiObj* obj);
int32_t COTI_TransmitObj(int32_t handle, int32_t id, int32_t dlc, const uint8_t* data);
/* Sends a remote frame and waits (time-out as ReadObj) for the data frame
 * with the same identifier; its eight bytes go to answer. */
int32_t COTI_RequestObj(int32_t handle, int32_t id, int32_t dlc, uint8_t* answer);

#ifdef __cplusplus
}
static_assert(sizeof(CotiObj) == 18 && offsetof(CotiObj, id) == 4 && offsetof(CotiObj, flags) == 8 &&
                  offsetof(CotiObj, data) == 9 && offsetof(CotiObj, zero) == 17,
              "CotiObj layout");
static_assert(sizeof(CotiBoardInfo) == 67 && offsetof(CotiBoardInfo, zero9) == 9 &&
                  offsetof(CotiBoardInfo, boardName) == 11 && offsetof(CotiBoardInfo, vendor) == 27,
              "CotiBoardInfo layout");
static_assert(sizeof(CotiCanInfo) == 14 && offsetof(CotiCanInfo, btr0) == 4 && offsetof(CotiCanInfo, idRange) == 6 &&
                  offsetof(CotiCanInfo, zero) == 10,
              "CotiCanInfo layout");
#endif

#endif
