/* The CAN frame record of the CAN port interface: 16 bytes, little-endian,
 * packed without gaps. Usable from C and C++. */
#ifndef TAMSEL_CANDRIVER_CANMESSAGE_H
#define TAMSEL_CANDRIVER_CANMESSAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 31 of id: extended frame (identifier in bits 0-28); clear: standard
 * frame (identifier in bits 0-10). */
#define CANMSG_EXTENDED_FLAG 0x80000000u
#define CANMSG_EXT_ID_MASK 0x1FFFFFFFu
#define CANMSG_STD_ID_MASK 0x000007FFu

typedef struct CanMessage {
    uint32_t id;     /* identifier, bit 31 = extended */
    uint16_t rtr;    /* 0 data frame, 1 remote frame */
    uint16_t dlc;    /* 0-8; only the low byte is significant */
    uint8_t data[8]; /* bytes at and beyond dlc carry no meaning */
} CanMessage;

#ifdef __cplusplus
}
static_assert(sizeof(CanMessage) == 16, "CanMessage is the 16-byte frame record");
static_assert(offsetof(CanMessage, rtr) == 4 && offsetof(CanMessage, dlc) == 6 && offsetof(CanMessage, data) == 8,
              "CanMessage field offsets");
#endif

#endif
