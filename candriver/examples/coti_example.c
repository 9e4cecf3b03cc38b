/* Example: a CANopen tool through the COTI interface of libgtaldrv.so.
 *
 * Opens the board named in DUZUVA.INI ([GTALCOTI] Driver), sets 125 kbit/s,
 * sends an SDO upload request for object 0x1000 to node ID (default 1) and
 * prints the first frame that comes back within two seconds.
 *
 *   coti_example [NODE]
 *
 * Exit status 0 when an answer came, 1 when none came, 2 on a failure. */
#include "candriver/coti/coti.h"

#include <stdio.h>
#include <stdlib.h>

static void onError(int32_t function, int32_t result, uint16_t code, const char* text) {
    fprintf(stderr, "COTI error: function %d result %d code %u %s\n", function, result, code, text);
}

int main(int argc, char** argv) {
    int node = argc > 1 ? atoi(argv[1]) : 1;
    int32_t h = COTI_InitBoard(0, NULL, onError);
    if (h < 0) {
        fprintf(stderr, "COTI_InitBoard failed: %d\n", h);
        return 2;
    }
    printf("board open, handle %d\n", h);
    if (COTI_InitCan(h, 4, 0) != 1) { /* code 4: 125 kbit/s */
        COTI_CancelBoard(h);
        return 2;
    }
    COTI_SetTimeout(h, 2000);

    const uint8_t upload[8] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    if (COTI_TransmitObj(h, 0x600 + node, 8, upload) != 1) {
        COTI_CancelBoard(h);
        return 2;
    }
    printf("sent 0x%03X\n", 0x600 + node);

    CotiObj obj = {0};
    int32_t n = COTI_ReadObj(h, COTI_ANY_ID, 1, &obj);
    int status = 1;
    if (n == 1) {
        printf("received 0x%03X dlc %u:", (unsigned)obj.id, obj.flags & 0x0Fu);
        for (unsigned i = 0; i < (obj.flags & 0x0Fu) && i < 8; ++i)
            printf(" %02x", obj.data[i]);
        printf("\n");
        status = 0;
    } else {
        printf("no answer (%d)\n", n);
    }
    COTI_CancelBoard(h);
    return status;
}
