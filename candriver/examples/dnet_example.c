/* Example: a DeviceNet test tool through the DIvuVide interface of
 * libgtaldrv.so.
 *
 * Starts the driver named in DUZUVA.INI ([GTALDNTEST] Driver) at 125 kbit/s
 * with a screen that lets the identifiers 0x3C0-0x3CF through, sends one
 * frame with identifier 0x3C1 and prints the frames that arrive in the FIFO
 * during two seconds. The library's messages come through a post function;
 * this program queues them and handles them on its main thread, as a
 * message loop would.
 *
 * Exit status 0 when a frame came, 1 when none came, 2 on a failure. */
#include "candriver/devicenet/dnettest.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#define QUEUE 64

struct Message {
    uint32_t message;
    uint64_t wParam, lParam;
};

static struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    struct Message queue[QUEUE];
    unsigned head, count;
} loop = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{0, 0, 0}}, 0, 0};

/* Called by the library's delivery thread. */
static int32_t post(void* context, uint32_t message, uint64_t wParam, uint64_t lParam) {
    (void)context;
    int32_t taken = 0;
    pthread_mutex_lock(&loop.mutex);
    if (loop.count < QUEUE) {
        struct Message m = {message, wParam, lParam};
        loop.queue[(loop.head + loop.count++) % QUEUE] = m;
        taken = 1;
        pthread_cond_signal(&loop.cond);
    }
    pthread_mutex_unlock(&loop.mutex);
    return taken;
}

/* The next message within ms milliseconds; 0 when none came. */
static int getMessage(struct Message* out, int ms) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int got = 0, rc = 0;
    pthread_mutex_lock(&loop.mutex);
    while (loop.count == 0 && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&loop.cond, &loop.mutex, &until);
    if (loop.count > 0) {
        *out = loop.queue[loop.head];
        loop.head = (loop.head + 1) % QUEUE;
        --loop.count;
        got = 1;
    }
    pthread_mutex_unlock(&loop.mutex);
    return got;
}

int main(void) {
    DNetStartRecord start = {0};
    start.post = post;
    start.driverId = 7;
    start.bitRateCode = 0; /* 125 kbit/s */

    DIvuVide_SetScreen(0x00F, 0x3C0); /* kept for the start */
    DIvuVide_StartDrv(&start);
    struct Message m;
    if (!getMessage(&m, 5000) || m.message != WM_DNET_START_DONE) {
        fprintf(stderr, "no start message\n");
        DIvuVide_StopDrv();
        return 2;
    }
    const DNetStartRecord* done = (const DNetStartRecord*)(uintptr_t)m.lParam;
    if (!done->result) {
        fprintf(stderr, "start failed: %s\n", done->text);
        DIvuVide_StopDrv();
        return 2;
    }
    printf("started, driver id %u\n", done->driverId);

    const uint8_t data[2] = {0x0a, 0xff};
    DIvuVide_Produce(2, 0x3C1, data);
    printf("sent 0x3C1\n");

    int frames = 0;
    while (getMessage(&m, 2000)) {
        if (m.message == WM_DNET_BUS_OFF) {
            printf("bus off\n");
            break;
        }
        if (m.message != WM_DNET_RX_INDICATION)
            continue;
        DNetRxFifo* fifo = (DNetRxFifo*)(uintptr_t)m.lParam;
        DNetRxEntry e;
        while (DNetFifoTake(fifo, &e)) {
            printf("received 0x%03X dlc %u:", (unsigned)(e.fullId & 0x1FFFFFFFu), e.dlc);
            for (unsigned i = 0; i < e.dlc && i < 8; ++i)
                printf(" %02x", e.data[i]);
            printf("\n");
            ++frames;
        }
        fflush(stdout);
    }
    DIvuVide_StopDrv();
    return frames > 0 ? 0 : 1;
}
