/* The chip shim: preloaded into the program under test (LD_PRELOAD), it
 * gives the program the emulated /dev/gpiochipN of the simulator named by
 * QUAVID_SIM_CHIPS and forwards what the program does with them there:
 * listing /dev, stat, open, the chip's and the request's ioctls, reading
 * events and close. poll, epoll and fcntl need nothing: a request's fd is a
 * real socket that holds a byte while events wait. Everything else passes
 * through untouched, and so does everything when the variable is unset.
 *
 * C, so that its definitions need not match the C++ headers' exception
 * specifications; built without _FORTIFY_SOURCE, which would make open and
 * read inline wrappers here, and without large-file renaming, so that each
 * symbol below is the one its name says. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "chip_wire.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

/* Length of the tables indexed by descriptor number. kind_of() answers FD_NONE outside it, so
   connect_simulator() and emulated_ioctl() refuse a chip or request descriptor that would land
   beyond the end. */
#define SHIM_MAX_FDS 4096
/* How many listings of /dev can be followed at once. With the slots full, opendir() still returns
   the real directory, and readdir() then passes its entries through unchanged. */
#define SHIM_MAX_DIRS 8
/* What a chip's stat() shows besides the mode: a character device of the
 * GPIO subsystem's usual major number, owned by root. */
#define SHIM_CHIP_MAJOR 254
/* The range find_group() searches for an unused gid; the upper bound itself is not tried. */
#define SHIM_FIRST_FAKE_GID 997
#define SHIM_LAST_FAKE_GID 60000

/* FD_NONE has to stay 0: g_kind starts zeroed, and that is what makes an unknown descriptor pass
   through. */
enum fd_kind { FD_NONE = 0, FD_CHIP = 1, FD_REQUEST = 2 };

/* The definitions that the wrappers below hide. The shim's own code must call these where it holds
   g_mutex, because its wrappers take that mutex again. */
static struct {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*openat_2)(int, const char *, int);
    int (*openat64_2)(int, const char *, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*ioctl_time64)(int, unsigned long, ...);
    ssize_t (*read)(int, void *, size_t);
    ssize_t (*read_chk)(int, void *, size_t, size_t);
    int (*close)(int);
    DIR *(*opendir)(const char *);
    struct dirent *(*readdir)(DIR *);
    struct dirent64 *(*readdir64)(DIR *);
    int (*closedir)(DIR *);
    int (*stat)(const char *, struct stat *);
    int (*stat64)(const char *, struct stat64 *);
    int (*lstat)(const char *, struct stat *);
    int (*lstat64)(const char *, struct stat64 *);
    int (*fstatat)(int, const char *, struct stat *, int);
    int (*fstatat64)(int, const char *, struct stat64 *, int);
    struct group *(*getgrgid)(gid_t);
    int (*getgrgid_r)(gid_t, struct group *, char *, size_t, struct group **);
    struct group *(*getgrnam)(const char *);
} real;

static pthread_once_t g_real_once = PTHREAD_ONCE_INIT;
static pthread_once_t g_group_once = PTHREAD_ONCE_INIT;
/* Guards the tables and the one answer buffer; held only around plain
 * system calls, never while blocking for events. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* What each descriptor number is to the shim; set when a chip or a request is opened, cleared in
   close(). */
static unsigned char g_kind[SHIM_MAX_FDS];
/* The second descriptor that came with a request, over which its ioctls, reads and release are
   sent. The entry means something only while g_kind says FD_REQUEST. */
static int g_control[SHIM_MAX_FDS];
/* Overwritten by each exchange(), so whatever is needed from it must be copied out before g_mutex
   is released. */
static struct chip_wire_answer g_answer;
static struct chip_wire_call g_call;

/* One open listing of /dev. A NULL dir marks a free slot, and next is the index of the next
   emulated chip to report. The two entries live here because readdir() returns a pointer that must
   outlast the call. */
struct dir_state {
    DIR *dir;
    uint32_t next;
    struct chip_wire_listing listing;
    struct dirent entry;
    struct dirent64 entry64;
};
static struct dir_state g_dirs[SHIM_MAX_DIRS];

static gid_t g_gpio_gid;
/* NSS modules look groups up themselves while find_group() asks them. */
static __thread int g_finding_group;
static int g_gpio_gid_is_ours; /* the system has no gpio group: we answer for this gid */
static struct group g_gpio_group;
/* A single NULL, which is an empty member list in the form struct group wants. */
static char *g_gpio_members[1];

static void *next_symbol(const char *name) {
    /* RTLD_NEXT searches the objects after this one. RTLD_DEFAULT would find the preloaded wrapper
       again, which would then call itself. */
    return dlsym(RTLD_NEXT, name);
}

static void find_real(void) {
    real.open = next_symbol("open");
    real.open64 = next_symbol("open64");
    real.openat = next_symbol("openat");
    real.openat64 = next_symbol("openat64");
    /* The names ending in _2, and __read_chk below, are what glibc's headers call in a program
       built with _FORTIFY_SOURCE, so wrapping the plain names alone would miss such a program. */
    real.open_2 = next_symbol("__open_2");
    real.open64_2 = next_symbol("__open64_2");
    real.openat_2 = next_symbol("__openat_2");
    real.openat64_2 = next_symbol("__openat64_2");
    real.ioctl = next_symbol("ioctl");
    real.ioctl_time64 = next_symbol("__ioctl_time64");
    real.read = next_symbol("read");
    real.read_chk = next_symbol("__read_chk");
    real.close = next_symbol("close");
    real.opendir = next_symbol("opendir");
    real.readdir = next_symbol("readdir");
    real.readdir64 = next_symbol("readdir64");
    real.closedir = next_symbol("closedir");
    real.stat = next_symbol("stat");
    real.stat64 = next_symbol("stat64");
    real.lstat = next_symbol("lstat");
    real.lstat64 = next_symbol("lstat64");
    real.fstatat = next_symbol("fstatat");
    real.fstatat64 = next_symbol("fstatat64");
    real.getgrgid = next_symbol("getgrgid");
    real.getgrgid_r = next_symbol("getgrgid_r");
    real.getgrnam = next_symbol("getgrnam");
}

static void init(void) {
    /* A thread arriving during the first call waits here until the table is filled, so no wrapper
       sees it half done. */
    pthread_once(&g_real_once, find_real);
}

static const char *socket_path(void) {
    const char *path = getenv(CHIP_WIRE_SOCKET_ENV);
    /* An empty variable counts as unset. */
    return path != NULL && path[0] != '\0' ? path : NULL;
}

/* The chip number of "/dev/gpiochipN", or -1 for any other path (or when
 * no simulator is named). */
static int chip_number(const char *path) {
    static const char prefix[] = "/dev/gpiochip";
    /* The terminating NUL is left out of the length, which makes this a comparison of the prefix
       alone. */
    if (path == NULL || socket_path() == NULL || strncmp(path, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    const char *digits = path + sizeof prefix - 1;
    /* Four digits at most keep the number at 9999 or below, so the sum cannot overflow. For "12"
       the loop gives 1, then 1 * 10 + 2 = 12. A bare "/dev/gpiochip" falls through to the real
       call. */
    if (*digits == '\0' || strlen(digits) > 4) {
        return -1;
    }
    int number = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        number = number * 10 + (*p - '0');
    }
    return number;
}

static int connect_simulator(void) {
    const char *path = socket_path();
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    /* The path must leave room for its NUL in sun_path, which is what makes the strcpy() below
       fit. */
    if (path == NULL || strlen(path) >= sizeof address.sun_path) {
        errno = ENODEV;
        return -1;
    }
    strcpy(address.sun_path, path);
    /* SOCK_SEQPACKET keeps message boundaries, so one send is one call and one receive is one
       answer, with no framing needed. */
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    /* A descriptor too high for the tables could not be remembered as emulated, so it is given up
       here. */
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0 || fd >= SHIM_MAX_FDS) {
        real.close(fd);
        errno = ENODEV; /* as for a chip that went away */
        return -1;
    }
    return fd;
}

/* One call and its answer, into g_answer; g_mutex held. Returns the
 * answer's error (0 on success), or ENODEV when the simulator is gone.
 * fds, if given, receives a new request's two descriptors. */
static int exchange(int fd, uint32_t op, uint32_t arg, const void *payload, size_t payload_bytes,
                    int fds[CHIP_WIRE_REQUEST_FDS]) {
    g_call.op = op;
    g_call.arg = arg;
    /* An ioctl that carries nothing comes with a NULL payload, which must not reach memcpy(). The
       caller keeps payload_bytes within the buffer; emulated_ioctl() does so by its limit of
       CHIP_WIRE_IOCTL_BYTES. */
    if (payload_bytes > 0) {
        memcpy(g_call.payload, payload, payload_bytes);
    }
    /* Only the fixed fields and the part of the payload in use are sent. */
    size_t call_bytes = offsetof(struct chip_wire_call, payload) + payload_bytes;
    /* MSG_NOSIGNAL turns a vanished simulator into an error; without it SIGPIPE could kill the
       program under test. */
    if (send(fd, &g_call, call_bytes, MSG_NOSIGNAL) != (ssize_t)call_bytes) {
        return ENODEV;
    }
    struct iovec part = {&g_answer, sizeof g_answer};
    /* The union gives the byte buffer the alignment that reading it as a struct cmsghdr needs. */
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * CHIP_WIRE_REQUEST_FDS)];
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t got;
    /* Only the receive is repeated after a signal. Sending again would make the call twice and
       leave one answer too many on the socket. */
    do {
        got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    /* This also covers 0, which is how a closed connection reads. */
    if (got < (ssize_t)offsetof(struct chip_wire_answer, payload)) {
        return ENODEV;
    }
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header != NULL && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
        int passed[CHIP_WIRE_REQUEST_FDS];
        memcpy(passed, CMSG_DATA(header), sizeof passed);
        if (fds != NULL) {
            memcpy(fds, passed, sizeof passed);
        } else {
            /* Received descriptors are already open in this process, so they would leak if the
               caller has no use for them. The shim's own close() would wait for g_mutex, which is
               held here. */
            for (int i = 0; i < CHIP_WIRE_REQUEST_FDS; ++i) {
                real.close(passed[i]);
            }
        }
    }
    return g_answer.error;
}

/* The simulator's chips; count 0 if it cannot be reached. */
static struct chip_wire_listing listing(void) {
    struct chip_wire_listing list;
    memset(&list, 0, sizeof list);
    int fd = connect_simulator();
    if (fd < 0) {
        return list;
    }
    pthread_mutex_lock(&g_mutex);
    if (exchange(fd, CHIP_WIRE_LIST, 0, NULL, 0, NULL) == 0) {
        memcpy(&list, g_answer.payload, sizeof list);
    }
    pthread_mutex_unlock(&g_mutex);
    real.close(fd);
    /* listed() and next_chip() run up to count with no check of their own. */
    if (list.count > CHIP_WIRE_MAX_CHIPS) {
        list.count = CHIP_WIRE_MAX_CHIPS;
    }
    return list;
}

static int listed(const struct chip_wire_listing *list, int number) {
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->numbers[i] == (uint32_t)number) {
            return 1;
        }
    }
    return 0;
}

/* The connection to the simulator itself becomes the chip's descriptor, so closing it ends the
   connection. Of the flags, O_CLOEXEC is the one that has an effect. */
static int open_chip(int number, int flags) {
    int fd = connect_simulator();
    if (fd < 0) {
        return -1;
    }
    pthread_mutex_lock(&g_mutex);
    int error = exchange(fd, CHIP_WIRE_OPEN, (uint32_t)number, NULL, 0, NULL);
    if (error == 0) {
        g_kind[fd] = FD_CHIP;
    }
    pthread_mutex_unlock(&g_mutex);
    if (error != 0) {
        /* Closed before errno is set, since close may change errno. */
        real.close(fd);
        errno = error;
        return -1;
    }
    if ((flags & O_CLOEXEC) == 0) {
        /* The socket was created close-on-exec; a program that did not ask for that expects the
           descriptor to survive exec. */
        fcntl(fd, F_SETFD, 0);
    }
    return fd;
}

static int needs_mode(int flags) {
    /* O_TMPFILE contains the bit of O_DIRECTORY, so the whole mask is compared. A test for any
       common bit would look for a mode in a plain directory open. */
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* A macro, because va_start() has to stand in the variadic function itself. The mode is fetched
   only when the flags call for one: reading an argument that was not passed is undefined. */
#define OPEN_MODE(flags, mode)                                                                     \
    do {                                                                                           \
        if (needs_mode(flags)) {                                                                   \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = (mode_t)va_arg(args, int);                                                      \
            va_end(args);                                                                          \
        }                                                                                          \
    } while (0)

int open(const char *path, int flags, ...) {
    init();
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    init();
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.open64(path, flags, mode);
}

int openat(int dir_fd, const char *path, int flags, ...) {
    init();
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    /* A chip is recognised by its absolute path, for which dir_fd does not matter; a relative
       "gpiochip0" goes to the real call. */
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.openat(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char *path, int flags, ...) {
    init();
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.openat64(dir_fd, path, flags, mode);
}

/* The fortified forms take no mode, so there is no argument to fetch. */
int __open_2(const char *path, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.open64_2(path, flags);
}

int __openat_2(int dir_fd, const char *path, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.openat_2(dir_fd, path, flags);
}

int __openat64_2(int dir_fd, const char *path, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? open_chip(number, flags) : real.openat64_2(dir_fd, path, flags);
}

static int kind_of(int fd) {
    if (fd < 0 || fd >= SHIM_MAX_FDS) {
        return FD_NONE;
    }
    pthread_mutex_lock(&g_mutex);
    int kind = g_kind[fd];
    pthread_mutex_unlock(&g_mutex);
    return kind;
}

/* An ioctl on an emulated fd: its struct goes to the simulator and, where
 * the ioctl returns one, comes back. */
static int emulated_ioctl(int fd, int kind, unsigned long request, void *arg) {
    /* An ioctl's number holds the size, the type and the direction of its argument, so structs can
       be forwarded without a table of the known ioctls. */
    size_t size = _IOC_SIZE(request);
    /* 0xB4 is the type linux/gpio.h gives its ioctls. Any other ioctl is still sent, but without
       its argument, and nothing is copied back. */
    int carries = _IOC_TYPE(request) == 0xB4 && size <= CHIP_WIRE_IOCTL_BYTES && arg != NULL;
    int fds[CHIP_WIRE_REQUEST_FDS] = {-1, -1};
    pthread_mutex_lock(&g_mutex);
    /* A request's own descriptor only signals waiting events; its calls go over the control
       descriptor. */
    int target = kind == FD_REQUEST ? g_control[fd] : fd;
    int error = exchange(target, CHIP_WIRE_IOCTL, (uint32_t)request,
                         carries && (_IOC_DIR(request) & _IOC_WRITE) != 0 ? arg : NULL,
                         carries && (_IOC_DIR(request) & _IOC_WRITE) != 0 ? size : 0, fds);
    /* On an error the caller's struct is left as it was. */
    if (error == 0 && carries && (_IOC_DIR(request) & _IOC_READ) != 0) {
        memcpy(arg, g_answer.payload, size);
    }
    if (fds[0] >= 0) {
        /* Only a line request may bring descriptors. The program sees the first as the request's
           fd, while the second stays hidden in g_control until close(). The fd is written after
           the copy above, which would otherwise overwrite it. */
        if (error == 0 && fds[0] < SHIM_MAX_FDS && request == GPIO_V2_GET_LINE_IOCTL) {
            g_kind[fds[0]] = FD_REQUEST;
            g_control[fds[0]] = fds[1];
            ((struct gpio_v2_line_request *)arg)->fd = fds[0];
        } else {
            real.close(fds[0]);
            real.close(fds[1]);
            /* The simulator's own error is kept; EMFILE stands for descriptors that arrived but
               could not be taken on. */
            error = error != 0 ? error : EMFILE;
        }
    }
    pthread_mutex_unlock(&g_mutex);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    init();
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    int kind = kind_of(fd);
    return kind != FD_NONE ? emulated_ioctl(fd, kind, request, arg) : real.ioctl(fd, request, arg);
}

int __ioctl_time64(int fd, unsigned long request, ...) {
    init();
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    int kind = kind_of(fd);
    if (kind != FD_NONE) {
        return emulated_ioctl(fd, kind, request, arg);
    }
    /* Not every C library has __ioctl_time64, so the lookup may have given NULL. */
    return real.ioctl_time64 != NULL ? real.ioctl_time64(fd, request, arg)
                                     : real.ioctl(fd, request, arg);
}

/* Whole events only, as many as fit and wait; blocking unless the fd is
 * O_NONBLOCK. */
static ssize_t read_events(int fd, void *buffer, size_t size) {
    if (size < sizeof(struct gpio_v2_line_event)) {
        errno = EINVAL;
        return -1;
    }
    /* Rounds down to whole events: with events of 48 bytes, a buffer of 100 bytes takes 2. */
    size_t most = size / sizeof(struct gpio_v2_line_event);
    if (most > CHIP_WIRE_MAX_EVENTS) {
        most = CHIP_WIRE_MAX_EVENTS;
    }
    /* Looked up at each read, so O_NONBLOCK set later with fcntl() counts, as pin_pigpio's
       counterpart for chips does after its request. */
    int nonblocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    for (;;) {
        /* The wait happens before g_mutex is taken; holding it here would stall the other threads'
           emulated calls until an edge came. */
        if (!nonblocking) {
            struct pollfd wait = {fd, POLLIN, 0};
            if (poll(&wait, 1, -1) < 0) {
                return -1;
            }
            if ((wait.revents & (POLLHUP | POLLERR)) != 0) {
                errno = ENODEV;
                return -1;
            }
        }
        pthread_mutex_lock(&g_mutex);
        int error = exchange(g_control[fd], CHIP_WIRE_READ, (uint32_t)most, NULL, 0, NULL);
        size_t events = error == 0 ? g_answer.events : 0;
        if (events > most) {
            events = most;
        }
        memcpy(buffer, g_answer.payload, events * sizeof(struct gpio_v2_line_event));
        /* The byte is taken off only when the simulator reports its queue empty, so poll() keeps
           reporting the descriptor readable while events remain. MSG_DONTWAIT prevents blocking
           under g_mutex should the byte be missing. */
        if (events > 0 && g_answer.emptied) {
            char doorbell;
            recv(fd, &doorbell, 1, MSG_DONTWAIT);
        }
        pthread_mutex_unlock(&g_mutex);
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (events > 0) {
            return (ssize_t)(events * sizeof(struct gpio_v2_line_event));
        }
        /* No events although the descriptor was readable can mean that another reader took them. A
           blocking read goes back to waiting. */
        if (nonblocking) {
            errno = EAGAIN;
            return -1;
        }
    }
}

ssize_t read(int fd, void *buffer, size_t size) {
    init();
    switch (kind_of(fd)) {
    case FD_REQUEST:
        return read_events(fd, buffer, size);
    case FD_CHIP:
        errno = EINVAL; /* line info change events are not emulated */
        return -1;
    default:
        return real.read(fd, buffer, size);
    }
}

ssize_t __read_chk(int fd, void *buffer, size_t size, size_t buffer_size) {
    init();
    /* A size beyond the buffer goes to the real __read_chk, which aborts the program as it would
       without the shim. */
    if (kind_of(fd) == FD_NONE || size > buffer_size) {
        return real.read_chk(fd, buffer, size, buffer_size);
    }
    return read(fd, buffer, size);
}

int close(int fd) {
    init();
    if (fd >= 0 && fd < SHIM_MAX_FDS) {
        pthread_mutex_lock(&g_mutex);
        /* The result of the release is ignored, so a request can be closed after the simulator has
           gone. */
        if (g_kind[fd] == FD_REQUEST) {
            exchange(g_control[fd], CHIP_WIRE_RELEASE, 0, NULL, 0, NULL);
            real.close(g_control[fd]);
        }
        /* Cleared before the real close: from then on the kernel may give the same number to
           another thread's file, which must not be taken for a chip. */
        g_kind[fd] = FD_NONE;
        pthread_mutex_unlock(&g_mutex);
    }
    return real.close(fd);
}

static int is_dev(const char *name) {
    return name != NULL && (strcmp(name, "/dev") == 0 || strcmp(name, "/dev/") == 0);
}

DIR *opendir(const char *name) {
    init();
    DIR *dir = real.opendir(name);
    if (dir == NULL || !is_dev(name) || socket_path() == NULL) {
        return dir;
    }
    /* Fetched before locking, because listing() takes g_mutex, which is not recursive. The copy
       kept in the slot stays the same for the whole pass through the directory. */
    struct chip_wire_listing list = listing();
    pthread_mutex_lock(&g_mutex);
    for (int i = 0; i < SHIM_MAX_DIRS; ++i) {
        if (g_dirs[i].dir == NULL) {
            memset(&g_dirs[i], 0, sizeof g_dirs[i]);
            g_dirs[i].dir = dir;
            g_dirs[i].listing = list;
            break;
        }
    }
    pthread_mutex_unlock(&g_mutex);
    return dir;
}

/* Call with g_mutex held. Free slots hold NULL, so a NULL dir is ruled out before it could match
   one. */
static struct dir_state *dir_state(DIR *dir) {
    for (int i = 0; i < SHIM_MAX_DIRS; ++i) {
        if (dir != NULL && g_dirs[i].dir == dir) {
            return &g_dirs[i];
        }
    }
    return NULL;
}

static int is_chip_name(const char *name) {
    return strncmp(name, "gpiochip", 8) == 0;
}

/* The next emulated entry once the real ones are done; 0 when none is left. */
static int next_chip(struct dir_state *state, char name[32], uint32_t *number) {
    if (state->next >= state->listing.count) {
        return 0;
    }
    *number = state->listing.numbers[state->next++];
    snprintf(name, 32, "gpiochip%u", *number);
    return 1;
}

struct dirent *readdir(DIR *dir) {
    init();
    pthread_mutex_lock(&g_mutex);
    struct dir_state *state = dir_state(dir);
    pthread_mutex_unlock(&g_mutex);
    if (state == NULL) {
        return real.readdir(dir);
    }
    struct dirent *entry;
    /* A board's own chips are hidden: the layout asked for is the board. */
    while ((entry = real.readdir(dir)) != NULL && is_chip_name(entry->d_name)) {
    }
    /* Real entries come first; the emulated chips follow once the real directory is exhausted. */
    if (entry != NULL) {
        return entry;
    }
    char name[32];
    uint32_t number;
    if (!next_chip(state, name, &number)) {
        return NULL;
    }
    memset(&state->entry, 0, sizeof state->entry);
    /* The same inode number chip_stat() reports, so chip 3 is 100003 in both. */
    state->entry.d_ino = 100000 + number;
    state->entry.d_reclen = sizeof state->entry;
    state->entry.d_type = DT_CHR;
    snprintf(state->entry.d_name, sizeof state->entry.d_name, "%s", name);
    return &state->entry;
}

/* Kept apart from readdir() with its own entry, since the two structs can differ in layout on
   32-bit systems. */
struct dirent64 *readdir64(DIR *dir) {
    init();
    pthread_mutex_lock(&g_mutex);
    struct dir_state *state = dir_state(dir);
    pthread_mutex_unlock(&g_mutex);
    if (state == NULL) {
        return real.readdir64(dir);
    }
    struct dirent64 *entry;
    while ((entry = real.readdir64(dir)) != NULL && is_chip_name(entry->d_name)) {
    }
    if (entry != NULL) {
        return entry;
    }
    char name[32];
    uint32_t number;
    if (!next_chip(state, name, &number)) {
        return NULL;
    }
    memset(&state->entry64, 0, sizeof state->entry64);
    state->entry64.d_ino = 100000 + number;
    state->entry64.d_reclen = sizeof state->entry64;
    state->entry64.d_type = DT_CHR;
    snprintf(state->entry64.d_name, sizeof state->entry64.d_name, "%s", name);
    return &state->entry64;
}

int closedir(DIR *dir) {
    init();
    pthread_mutex_lock(&g_mutex);
    struct dir_state *state = dir_state(dir);
    if (state != NULL) {
        /* The slot is freed before the real closedir(), after which a new directory stream could
           get the same address. */
        state->dir = NULL;
    }
    pthread_mutex_unlock(&g_mutex);
    return real.closedir(dir);
}

/* Raspberry Pi OS's gpio group, or where this system has none, a free gid
 * that getgrgid() here answers for with that name. */
static void find_group(void) {
    /* A lookup that comes back into this thread's getgrgid() or getgrnam() would enter
       pthread_once() from inside its own routine and deadlock; the flag sends it to the real
       function. Other threads still wait for the result. */
    g_finding_group = 1;
    struct group entry;
    struct group *found = NULL;
    char buffer[4096];
    if (getgrnam_r(CHIP_WIRE_GROUP, &entry, buffer, sizeof buffer, &found) == 0 && found != NULL) {
        g_gpio_gid = found->gr_gid;
        g_finding_group = 0;
        return;
    }
    for (gid_t gid = SHIM_FIRST_FAKE_GID; gid < SHIM_LAST_FAKE_GID; ++gid) {
        found = NULL;
        /* Success with no entry found is how getgrgid_r() reports an unused gid. If 997 and 998
           are taken and 999 is not, 999 is chosen. */
        if (real.getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found == NULL) {
            g_gpio_gid = gid;
            break;
        }
    }
    g_gpio_gid_is_ours = 1;
    g_gpio_group.gr_name = (char *)CHIP_WIRE_GROUP;
    g_gpio_group.gr_passwd = (char *)"x";
    g_gpio_group.gr_gid = g_gpio_gid;
    g_gpio_group.gr_mem = g_gpio_members;
    g_finding_group = 0;
}

static int chip_stat(int number, struct stat *out) {
    struct chip_wire_listing list = listing();
    /* An unreachable simulator gives an empty list, so its chips then do not exist. */
    if (!listed(&list, number)) {
        errno = ENOENT;
        return -1;
    }
    /* Must come before st_gid is filled in, as this is what determines g_gpio_gid. */
    pthread_once(&g_group_once, find_group);
    memset(out, 0, sizeof *out);
    out->st_mode = S_IFCHR | list.mode;
    out->st_nlink = 1;
    out->st_uid = 0;
    out->st_gid = g_gpio_gid;
    out->st_rdev = makedev(SHIM_CHIP_MAJOR, (unsigned)number);
    out->st_ino = 100000 + (ino_t)number;
    out->st_blksize = 4096;
    return 0;
}

static int chip_stat64(int number, struct stat64 *out) {
    struct stat plain;
    if (chip_stat(number, &plain) != 0) {
        return -1;
    }
    /* Copied field by field because struct stat and struct stat64 need not share a layout. */
    memset(out, 0, sizeof *out);
    out->st_mode = plain.st_mode;
    out->st_nlink = plain.st_nlink;
    out->st_uid = plain.st_uid;
    out->st_gid = plain.st_gid;
    out->st_rdev = plain.st_rdev;
    out->st_ino = plain.st_ino;
    out->st_blksize = plain.st_blksize;
    return 0;
}

int stat(const char *restrict path, struct stat *restrict out) {
    init();
    int number = chip_number(path);
    return number >= 0 ? chip_stat(number, out) : real.stat(path, out);
}

int lstat(const char *restrict path, struct stat *restrict out) {
    init();
    int number = chip_number(path);
    /* An emulated chip is not a symbolic link, so lstat() gives the same answer as stat(). */
    return number >= 0 ? chip_stat(number, out) : real.lstat(path, out);
}

int fstatat(int dir_fd, const char *restrict path, struct stat *restrict out, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? chip_stat(number, out) : real.fstatat(dir_fd, path, out, flags);
}

int stat64(const char *restrict path, struct stat64 *restrict out) {
    init();
    int number = chip_number(path);
    return number >= 0 ? chip_stat64(number, out) : real.stat64(path, out);
}

int lstat64(const char *restrict path, struct stat64 *restrict out) {
    init();
    int number = chip_number(path);
    return number >= 0 ? chip_stat64(number, out) : real.lstat64(path, out);
}

int fstatat64(int dir_fd, const char *restrict path, struct stat64 *restrict out, int flags) {
    init();
    int number = chip_number(path);
    return number >= 0 ? chip_stat64(number, out) : real.fstatat64(dir_fd, path, out, flags);
}

static int ours(gid_t gid) {
    /* The flag is tested before pthread_once(), which is what keeps a lookup made by find_group()
       from waiting for itself. */
    if (socket_path() == NULL || g_finding_group) {
        return 0;
    }
    pthread_once(&g_group_once, find_group);
    return g_gpio_gid_is_ours && gid == g_gpio_gid;
}

struct group *getgrgid(gid_t gid) {
    init();
    /* With chip_stat() reporting the same gid, a program that goes from a chip's owner to a group
       name, as open_failure() does, finds the name even where the system has no such group. */
    return ours(gid) ? &g_gpio_group : real.getgrgid(gid);
}

int getgrgid_r(gid_t gid, struct group *out, char *buffer, size_t size, struct group **result) {
    init();
    if (!ours(gid)) {
        return real.getgrgid_r(gid, out, buffer, size, result);
    }
    size_t name_bytes = sizeof CHIP_WIRE_GROUP;
    /* The buffer holds the member list's NULL, then the name with its NUL, then "x" with its NUL.
       With 8-byte pointers and a name of four letters that is 8 + 5 + 2 = 15 bytes. ERANGE tells
       the caller to try again with a larger buffer. */
    if (size < name_bytes + 2 + sizeof(char *)) {
        *result = NULL;
        return ERANGE;
    }
    char **members = (char **)buffer;
    members[0] = NULL;
    char *name = buffer + sizeof(char *);
    memcpy(name, CHIP_WIRE_GROUP, name_bytes);
    name[name_bytes] = 'x';
    name[name_bytes + 1] = '\0';
    out->gr_name = name;
    out->gr_passwd = name + name_bytes;
    out->gr_gid = gid;
    out->gr_mem = members;
    *result = out;
    return 0;
}

struct group *getgrnam(const char *name) {
    init();
    if (name != NULL && strcmp(name, CHIP_WIRE_GROUP) == 0 && socket_path() != NULL &&
        !g_finding_group) {
        pthread_once(&g_group_once, find_group);
        /* Where the system has the group itself, the real lookup below answers. */
        if (g_gpio_gid_is_ours) {
            return &g_gpio_group;
        }
    }
    return real.getgrnam(name);
}
