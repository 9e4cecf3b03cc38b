/* The DeviceNet test interface of libgtaldrv.so: seven DIvuVide_ functions
 * over the generic gtal... family. DIvuVide_StartDrv opens the driver named
 * in DUZUVA.INI, section "GTALDNTEST", key "Driver" (default
 * "nexdrvms.dll"), locks its first port at 125, 250 or 500 kbit/s, and a
 * receive thread of the library writes every received frame into a FIFO in
 * memory that the client reads in place.
 *
 * Messages: where the original posted thread messages to a thread id, this
 * library calls the start record's post function with its context, always
 * from a delivery thread of its own (never from the caller's thread, never
 * from the receive thread), one message at a time, in order:
 *
 *   WM_DNET_START_DONE     wParam 0          lParam the DNetStartRecord
 *   WM_DNET_RX_INDICATION  wParam driver id  lParam the current DNetRxFifo
 *   WM_DNET_BUS_OFF        wParam driver id  lParam 3
 *
 * The post function only queues the message for the client's thread (as
 * posting a thread message would) and must not call the library's
 * functions: a measurement stop or start waits until an indication of the
 * FIFO it releases has left the post function, and from then on no
 * indication of that FIFO is delivered. The post function returns nonzero
 * when it took the message. An indication
 * it refused is owed: the library offers it again (within a few ms) while
 * the FIFO holds entries, so a refusal never stalls reception. An
 * indication is due when a frame leaves the FIFO with 1 or 2 entries; a
 * client drains the FIFO completely on each one.
 *
 * The records below are this library's 64-bit layouts (the original held
 * 32-bit window handles, thread ids and addresses); the static_asserts at
 * the end fix them.
 */
#ifndef TAMSEL_CANDRIVER_DNETTEST_H
#define TAMSEL_CANDRIVER_DNETTEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WM_DNET_START_DONE 0x464u    /* 1124, WM_USER + 100 */
#define WM_DNET_RX_INDICATION 0x467u /* 1127, WM_USER + 103 */
#define WM_DNET_BUS_OFF 0x468u       /* 1128, WM_USER + 104 */

#define DNET_FIFO_ENTRIES 4096u
#define DNET_FIFO_MASK 4095u

/* Nonzero when the message was taken. */
typedef int32_t (*DNET_PostFunction)(void* context, uint32_t message, uint64_t wParam, uint64_t lParam);

/* Given to DIvuVide_StartDrv and handed back with WM_DNET_START_DONE; it
 * must stay valid until that message has been handled.
 *
 *   offset size field
 *     0     8   ownerWindow  owner of the layer's message boxes (may be null)
 *     8     8   post         where the three messages go
 *    16     8   context      handed to post
 *    24     4   driverId     wParam of RX_INDICATION and BUS_OFF; compared by
 *                            DIvuVide_Offline and DIvuVide_Online
 *    28     4   result       0 on entry, 1 when the start succeeded
 *    32   100   text         NUL-terminated message of the start
 *   132     1   bitRateCode  1 = 250, 2 = 500, other = 125 kbit/s
 *   133     3   reserved
 *   136         (end) */
typedef struct DNetStartRecord {
    void* ownerWindow;
    DNET_PostFunction post;
    void* context;
    uint32_t driverId;
    int32_t result;
    char text[100];
    uint8_t bitRateCode;
    uint8_t reserved[3];
} DNetStartRecord;

/* One received frame (24 bytes).
 *
 *   offset size field
 *     0     2   id      standard frame: its 11-bit identifier; extended
 *                       frame: the low 16 bits (see fullId)
 *     2     1   dlc     data length code
 *     3     8   data    the first dlc bytes are the frame's
 *    11     8   zero    0
 *    19     1   reserved (0)
 *    20     4   fullId  the identifier as in CanMessage: bit 31 marks an
 *                       extended frame, bits 0-28 the identifier
 *    24         (end) */
typedef struct DNetRxEntry {
    uint16_t id;
    uint8_t dlc;
    uint8_t data[8];
    uint8_t zero[8];
    uint8_t reserved;
    uint32_t fullId;
} DNetRxEntry;

/* The receive FIFO, read in place (98,328 bytes).
 *
 *   offset size field
 *     0     4   writeIndex  the entry the library fills next; stored by
 *                           the library, sequentially consistent: load it
 *                           so (DNetFifoTake does)
 *     4     4   readIndex   the entry the client takes next; 0 at creation,
 *                           then moved only by the client (store it
 *                           sequentially consistent: the library decides
 *                           on it whether to indicate)
 *     8     4   indexMask   4095
 *    12     4   reserved
 *    16     8   entryTable  4096 addresses, address i points at entry i
 *    24  4096 x 24 entries
 *
 * Empty when both indices are equal, full when (writeIndex + 1) & 4095 is
 * the read index: at most 4095 entries wait. A frame that finds the FIFO
 * full is dropped and reported (error 101). The address an indication
 * carries is valid until the next measurement stop, start or shut-down. */
typedef struct DNetRxFifo {
    uint32_t writeIndex;
    uint32_t readIndex;
    uint32_t indexMask;
    uint32_t reserved;
    DNetRxEntry** entryTable;
    DNetRxEntry entries[DNET_FIFO_ENTRIES];
} DNetRxFifo;

/* Takes the oldest entry into *out; 0 when the FIFO is empty. */
static inline int DNetFifoTake(DNetRxFifo* fifo, DNetRxEntry* out) {
    uint32_t r = fifo->readIndex;
    if (r == __atomic_load_n(&fifo->writeIndex, __ATOMIC_SEQ_CST))
        return 0;
    *out = fifo->entries[r];
    __atomic_store_n(&fifo->readIndex, (r + 1) & fifo->indexMask, __ATOMIC_SEQ_CST);
    return 1;
}

/* Entries waiting. */
static inline uint32_t DNetFifoCount(const DNetRxFifo* fifo) {
    return (__atomic_load_n(&fifo->writeIndex, __ATOMIC_ACQUIRE) - fifo->readIndex) & fifo->indexMask;
}

void DIvuVide_StartDrv(DNetStartRecord* record);
void DIvuVide_StopDrv(void);
void DIvuVide_Produce(uint32_t length, uint32_t id, const uint8_t* data);
/* A set bit of mask marks an identifier bit that does not matter. */
void DIvuVide_SetScreen(uint32_t mask, uint32_t code);
int32_t DIvuVide_ReConfig(uint32_t unused, uint32_t bitRateCode);
int32_t DIvuVide_Offline(uint32_t driverId);
int32_t DIvuVide_Online(uint32_t driverId);

#ifdef __cplusplus
}
static_assert(sizeof(void*) == 8, "the record layouts are the 64-bit ones");
static_assert(offsetof(DNetStartRecord, post) == 8 && offsetof(DNetStartRecord, context) == 16 &&
                  offsetof(DNetStartRecord, driverId) == 24 && offsetof(DNetStartRecord, result) == 28 &&
                  offsetof(DNetStartRecord, text) == 32 && offsetof(DNetStartRecord, bitRateCode) == 132 &&
                  sizeof(DNetStartRecord) == 136,
              "DNetStartRecord layout");
static_assert(offsetof(DNetRxEntry, dlc) == 2 && offsetof(DNetRxEntry, data) == 3 &&
                  offsetof(DNetRxEntry, zero) == 11 && offsetof(DNetRxEntry, fullId) == 20 && sizeof(DNetRxEntry) == 24,
              "DNetRxEntry layout");
static_assert(offsetof(DNetRxFifo, readIndex) == 4 && offsetof(DNetRxFifo, indexMask) == 8 &&
                  offsetof(DNetRxFifo, entryTable) == 16 && offsetof(DNetRxFifo, entries) == 24 &&
                  sizeof(DNetRxFifo) == 24 + 24 * DNET_FIFO_ENTRIES,
              "DNetRxFifo layout");
#endif

#endif
