/* Messages between the chip shim (preloaded into the program under test) and
 * the simulator that serves the emulated GPIO chips, over SOCK_SEQPACKET Unix
 * sockets: one message per call, one answer per message. C, and fixed-width
 * fields only, because the shim may be built for a 32-bit target while the
 * simulator runs natively; the uAPI structs carried inside are the same on
 * both, which is what their __aligned_u64 fields are for. */
#ifndef QUAVID_SIM_CHIP_WIRE_H
#define QUAVID_SIM_CHIP_WIRE_H

#include <linux/gpio.h>
#include <stdint.h>

/* The environment variable naming the simulator's socket. Unset: the shim
 * passes every call through untouched. */
#define CHIP_WIRE_SOCKET_ENV "QUAVID_SIM_CHIPS"

/* Raspberry Pi OS gives the chips to this group with this mode. */
#define CHIP_WIRE_GROUP "gpio"
#define CHIP_WIRE_MODE 0660

#define CHIP_WIRE_MAX_CHIPS 16
/* Events per read answer; a read asks for at most this many. */
#define CHIP_WIRE_MAX_EVENTS 256
/* The largest uAPI struct an ioctl carries is gpio_v2_line_request (592 bytes). */
#define CHIP_WIRE_IOCTL_BYTES 1024
#define CHIP_WIRE_PAYLOAD_BYTES (CHIP_WIRE_MAX_EVENTS * 48)

enum chip_wire_op {
    CHIP_WIRE_LIST = 1,  /* the chips there are: answer payload is a chip_wire_listing */
    CHIP_WIRE_OPEN = 2,  /* arg: chip number; this connection becomes the chip's fd */
    CHIP_WIRE_IOCTL = 3, /* arg: the ioctl request; payload: its struct */
    CHIP_WIRE_READ = 4,  /* arg: at most this many events (on a request's control socket) */
    /* The program closed the request's fd: the lines are free once this is
     * answered, as they are when close() returns on a kernel. */
    CHIP_WIRE_RELEASE = 5,
};

struct chip_wire_call {
    uint32_t op;
    uint32_t arg;
    uint8_t payload[CHIP_WIRE_IOCTL_BYTES];
};

struct chip_wire_answer {
    int32_t error; /* 0 or an errno value */
    uint32_t events;
    /* A read that took the last waiting event: the shim takes the one
     * doorbell byte that told of them. */
    uint32_t emptied;
    uint32_t padding;
    uint8_t payload[CHIP_WIRE_PAYLOAD_BYTES];
};

struct chip_wire_listing {
    uint32_t count;
    uint32_t mode;
    uint32_t numbers[CHIP_WIRE_MAX_CHIPS];
};

/* A successful GPIO_V2_GET_LINE_IOCTL answer carries two descriptors
 * (SCM_RIGHTS): the request's fd as the program sees it, a stream socket
 * that holds one byte while events wait (so poll and epoll work on it as on
 * the kernel's), and the hidden control socket for the request's ioctls and
 * reads. Closing the control socket releases the lines. */
#define CHIP_WIRE_REQUEST_FDS 2

#endif
