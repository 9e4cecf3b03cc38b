/* The Softing CAN library's function set (INIPC/CANPC) as this system
 * calls it. Signatures and records are this project's own; the simulated
 * library in sim/vendor implements them. Every CANPC_ function that works
 * on one channel has a second-channel variant whose name ends in 2. */
#ifndef TAMSEL_CANDRIVER_SOFTINGAPI_H
#define TAMSEL_CANDRIVER_SOFTINGAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of CANPC_read_ac. */
enum {
    SOFT_RX_NOTHING = 0,
    SOFT_RX_DATA = 1,
    SOFT_RX_REMOTE = 2,
    SOFT_RX_BUS_STATE = 3, /* busState tells which */
    SOFT_RX_OVERRUN = 4    /* frames were lost before this call */
};
enum { SOFT_BUS_ERROR_ACTIVE = 0, SOFT_BUS_ERROR_PASSIVE = 1, SOFT_BUS_OFF = 2 };

typedef struct SoftingFrame {
    uint32_t id; /* bit 31: extended */
    uint8_t dlc;
    uint8_t busState; /* SOFT_RX_BUS_STATE only */
    uint8_t reserved[2];
    uint8_t data[8];
} SoftingFrame;

typedef int32_t (*PFN_INIPC_initialize_board)(int32_t boardIndex);
typedef int32_t (*PFN_INIPC_close_board)(void);
typedef int32_t (*PFN_CANPC_reset_board)(void);
typedef int32_t (*PFN_CANPC_reset_chip)(void);
typedef int32_t (*PFN_CANPC_initialize_chip)(int32_t presc, int32_t sjw, int32_t tseg1, int32_t tseg2, int32_t sam);
typedef int32_t (*PFN_CANPC_set_mode)(int32_t sleepMode, int32_t speedMode);
typedef int32_t (*PFN_CANPC_set_acceptance)(uint32_t code, uint32_t mask, uint32_t codeXtd, uint32_t maskXtd);
typedef int32_t (*PFN_CANPC_set_output_control)(int32_t value);
typedef int32_t (*PFN_CANPC_initialize_interface)(int32_t fifoMode);
typedef int32_t (*PFN_CANPC_enable_fifo)(void);
typedef int32_t (*PFN_CANPC_get_version)(int32_t* sw, int32_t* fw, int32_t* hw, int32_t* license, int32_t* chip);
typedef int32_t (*PFN_CANPC_start_chip)(void);
typedef int32_t (*PFN_CANPC_send_remote_object)(uint32_t id, int32_t dlc);
typedef int32_t (*PFN_CANPC_send_data)(uint32_t id, int32_t dlc, const uint8_t* data);
/* One of the SOFT_RX_ results, or negative on a fault. */
typedef int32_t (*PFN_CANPC_read_ac)(SoftingFrame* frame);

#ifdef __cplusplus
}
static_assert(sizeof(SoftingFrame) == 16, "SoftingFrame layout");
#endif

#endif
