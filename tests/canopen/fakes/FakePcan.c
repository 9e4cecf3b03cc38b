/* A stand-in PEAK library for the adapter check: CAN_Init answers with the
 * value in TAMSEL_TEST_PCAN_RESULT (hexadecimal, default 0) and every call
 * is appended to the file named by TAMSEL_TEST_PCAN_LOG. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void logLine(const char* line) {
    const char* path = getenv("TAMSEL_TEST_PCAN_LOG");
    if (!path)
        return;
    FILE* f = fopen(path, "a");
    if (!f)
        return;
    fputs(line, f);
    fclose(f);
}

__attribute__((unused)) static uint32_t result(void) {
    const char* r = getenv("TAMSEL_TEST_PCAN_RESULT");
    return r ? (uint32_t)strtoul(r, NULL, 16) : 0;
}

#ifndef FAKE_PCAN_NO_INIT
#ifdef FAKE_PCAN_DONGLE
uint32_t CAN_Init(uint16_t btr, int32_t type, int32_t hw, uint32_t port, uint16_t irq) {
    char line[128];
    snprintf(line, sizeof line, "CAN_Init 0x%04x %d %d 0x%x %u\n", btr, (int)type, (int)hw, (unsigned)port,
             (unsigned)irq);
    logLine(line);
    return result();
}
#else
uint32_t CAN_Init(uint16_t btr, int32_t type) {
    char line[128];
    snprintf(line, sizeof line, "CAN_Init 0x%04x %d\n", btr, (int)type);
    logLine(line);
    return result();
}
#endif
#endif

uint32_t CAN_Close(void) {
    logLine("CAN_Close\n");
    return 0;
}
