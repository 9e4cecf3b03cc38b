/* A stand-in port library with the tal... function set, for the binding
 * tests: it records every call in order and keeps sent frames and frames
 * to be received in two small queues the test reaches through the
 * fakeTal... functions. Built once complete and once without talError. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "candriver/CanMessage.h"

#define QN 64
static CanMessage sent[QN];
static int nSent;
static CanMessage toRead[QN];
static int readPos, nToRead;
static char callLog[4096];

static void note(const char* name) {
    if (strlen(callLog) + strlen(name) + 2 < sizeof callLog) {
        strcat(callLog, name);
        strcat(callLog, " ");
    }
}

const char* fakeTalLog(void) { return callLog; }
int fakeTalSentCount(void) { return nSent; }
int fakeTalSent(int i, CanMessage* m) {
    if (i < 0 || i >= nSent)
        return 0;
    *m = sent[i];
    return 1;
}
void fakeTalInject(const CanMessage* m) {
    if (nToRead < QN)
        toRead[nToRead++] = *m;
}
void fakeTalReset(void) {
    nSent = readPos = nToRead = 0;
    callLog[0] = 0;
}

int32_t talBoardInit(void) {
    note("talBoardInit");
    const char* fail = getenv("TAMSEL_TEST_TAL_BOARDINIT_FAILS");
    return fail ? 0 : 1;
}
int32_t talDriverType(void) {
    note("talDriverType");
    return 17;
}
const char* talDriverName(void) {
    note("talDriverName");
    return "fake";
}
int32_t talGetVersion(void* v) {
    (void)v;
    note("talGetVersion");
    return 1;
}
int32_t talShutDown(void) {
    note("talShutDown");
    return 1;
}
uint32_t talLock(void) {
    note("talLock");
    return 7;
}
int32_t talUnlock(uint32_t h) {
    (void)h;
    note("talUnlock");
    return 1;
}
int32_t talSetAcceptanceFilter(uint32_t h, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    (void)h;
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    note("talSetAcceptanceFilter");
    return 1;
}
int32_t talMeasureInit(uint32_t h) {
    (void)h;
    note("talMeasureInit");
    return 1;
}
int32_t talMeasureStart(uint32_t h) {
    (void)h;
    note("talMeasureStart");
    return 1;
}
int32_t talMeasureStop(uint32_t h) {
    (void)h;
    note("talMeasureStop");
    return 1;
}
int32_t talSendMessage(uint32_t h, const CanMessage* m) {
    if (h != 7 || nSent >= QN)
        return 0;
    sent[nSent++] = *m;
    return 1;
}
int32_t talGetMessage(uint32_t h, CanMessage* m) {
    if (h != 7 || readPos >= nToRead)
        return 0;
    *m = toRead[readPos++];
    return 1;
}
#ifndef FAKE_TAL_NO_ERROR
int32_t talError(uint32_t h) {
    (void)h;
    return 1;
}
#endif
const char* talGetIniSectionName(void) { return "GTALSIM"; }
