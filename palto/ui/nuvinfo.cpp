// Intake of line reports: the daemon sockets, the FIFO, sender checks and
// the cutting into lines.
#include "palto/ui/nuvinfo.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/palto.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Takes report datagrams from the daemon sockets and text from a FIFO, cuts them into lines and
// hands each line to process_nuv_info_from with a mark of where it came from. A datagram must
// first carry the credentials of palto's own user or of root. If its sender path belongs to a
// daemon, that address goes into the palto_struct for replies, and then a splitter on the stack
// cuts the text. FIFO reads share one static splitter, so a line may span several reads. Opening
// the FIFO checks its owner and mode and empties that splitter.
enum {
    NUV_DAEMON_LINES = 4, // SIP_LINE0_UI_CLI to SIP_LINE3_UI_CLI
    NUV_KEY_MAX = 32,
};

static const char NUV_DAEMON_CLI_PREFIX[] = "/tmp/.palto_cli";
static const char NUV_MSG_KEYWORD[] = "MSG";

void nuv_splitter_reset(nuv_splitter *s)
{
    s->length = 0;
    s->line[0] = '\0';
    s->skipping = false;
    s->cut = false;
}

// An over-long line ends here without a call to fn. An empty line between two newlines does reach
// fn, as "". The text passed is the splitter's own buffer, which the next line overwrites, so fn
// may use it only during the call.
static void splitter_emit(nuv_splitter *s, nuv_line_fn fn, void *argument)
{
    bool take = !s->skipping;
    s->line[s->length] = '\0';
    if (take)
        fn(argument, s->line);
    nuv_splitter_reset(s);
}

void nuv_split(nuv_splitter *s, const char *data, std::size_t length, nuv_line_fn fn,
               void *argument)
{
    for (std::size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (c == '\n') {
            splitter_emit(s, fn, argument);
            continue;
        }
        if (s->skipping || s->cut)
            continue;
        // The flag lasts until the newline, even over several calls: "ab", NUL, "cd" and a newline
        // give the line "ab".
        if (c == '\0') {
            s->cut = true;
            continue;
        }
        // Newlines are handled before this test, so a line of exactly 254 characters still passes.
        // The 255th character costs the whole line, not just its tail.
        if (s->length == NUV_LINE_MAX) {
            DLOG("report line over %d characters: dropped to its end", NUV_LINE_MAX);
            s->skipping = true;
            continue;
        }
        s->line[s->length++] = c;
    }
}

void nuv_split_flush(nuv_splitter *s, nuv_line_fn fn, void *argument)
{
    // A line being skipped still has length 254 here, so it goes through splitter_emit, which
    // drops it.
    if (s->length > 0)
        splitter_emit(s, fn, argument);
    else
        nuv_splitter_reset(s);
}

void nuv_split_datagram(const char *data, std::size_t length, nuv_line_fn fn, void *argument)
{
    std::size_t msg_len = sizeof NUV_MSG_KEYWORD - 1;
    if (length >= msg_len && std::memcmp(data, NUV_MSG_KEYWORD, msg_len) == 0) {
        // The search stays within length, since a datagram need not hold a NUL. "MSG a", a
        // newline, "b" and a NUL give n = 7 and a single call to fn.
        const char *end = static_cast<const char *>(std::memchr(data, '\0', length));
        std::size_t n = end ? static_cast<std::size_t>(end - data) : length;
        if (n > NUV_LINE_MAX) {
            DLOG("message report of %zu characters: dropped", n);
            return;
        }
        char line[NUV_LINE_MAX + 1];
        std::memcpy(line, data, n);
        line[n] = '\0';
        fn(argument, line);
        return;
    }
    nuv_splitter s;
    nuv_splitter_reset(&s);
    nuv_split(&s, data, length, fn, argument);
    // Unlike a FIFO read, a datagram is complete in itself, so a last line without a newline is
    // handed on now: "a", newline, "b" gives two lines.
    nuv_split_flush(&s, fn, argument);
}

// A configured client path names the daemon's socket only when absolute,
// and then under the platform root, as the daemon itself reads it.
static std::string daemon_config_path(const char *value)
{
    return value[0] == '/' ? phone_path(value) : std::string(value);
}

int nuv_is_daemon_path(const char *path)
{
    std::string prefix = phone_path(NUV_DAEMON_CLI_PREFIX);
    if (std::strncmp(path, prefix.c_str(), prefix.size()) == 0) {
        const char *digits = path + prefix.size();
        // At least one digit must follow the prefix and nothing after the digits: "12" matches,
        // while the bare prefix or "1x" goes on to the settings.
        std::size_t n = std::strspn(digits, "0123456789");
        if (n > 0 && digits[n] == '\0')
            return 1;
    }
    for (int i = 0; i < NUV_DAEMON_LINES; ++i) {
        char key[NUV_KEY_MAX];
        std::snprintf(key, sizeof key, "SIP_LINE%d_UI_CLI", i);
        const char *value = getsyscfg(key);
        if (value && value[0] && daemon_config_path(value) == path)
            return 1;
    }
    return 0;
}

namespace {
struct intake_target {
    palto_struct *palto;
    nuv_source source;
};
} // namespace

static void intake_line(void *argument, char *line)
{
    auto *t = static_cast<intake_target *>(argument);
    process_nuv_info_from(t->palto, line, t->source);
}

static long g_dropped_senders;

long nuvinfo_dropped_senders(void)
{
    return g_dropped_senders;
}

// One log line a second at most, with the count since the last one: a
// flooding local user must not flood the log as well.
static void log_dropped_sender(uid_t uid)
{
    // Counts the drops since the last log line, while g_dropped_senders keeps the total. With five
    // drops in one second, the first is logged as 1 and four wait; the next drop in a later second
    // logs 5.
    static long pending;
    static time_t last_logged = -1;
    ++g_dropped_senders;
    ++pending;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec == last_logged)
        return;
    DLOG("%ld report(s) of another user dropped (last uid %u)", pending,
         static_cast<unsigned>(uid));
    pending = 0;
    last_logged = now.tv_sec;
}

int nuvinfo_sock_init(int sock)
{
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

// The sender's credentials, or false when none came along.
static bool datagram_creds(msghdr *msg, ucred *creds)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        // The length test makes sure a whole ucred is there before it is copied out.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(creds, CMSG_DATA(c), sizeof(ucred));
            return true;
        }
    }
    return false;
}

// Bytes received, or -1 (logged) when the datagram is lost.
static ssize_t receive_datagram(int sock, char *buffer, sockaddr_un *from, socklen_t *from_len,
                                ucred *creds, bool *have_creds)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    int eagain_left = NUV_RECV_EAGAIN_TRIES;
    for (;;) {
        iovec iov{buffer, NUV_DGRAM_MAX};
        msghdr msg{};
        msg.msg_name = from;
        msg.msg_namelen = sizeof *from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Cleared on each pass, so the failure log below prints an empty path instead of stack
        // bytes when no address was stored.
        std::memset(from, 0, sizeof *from);
        ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n >= 0) {
            *from_len = msg.msg_namelen;
            *have_creds = datagram_creds(&msg, creds);
            return n;
        }
        if (errno == EINTR)
            continue;
        // An interrupted call is repeated without limit, but EAGAIN only five times, so at most
        // six calls find the socket empty before the loop gives up.
        if (errno == EAGAIN && eagain_left-- > 0)
            continue;
        DLOG("%s(): sock %d: %m, %s\n", __func__, sock, from->sun_path);
        return -1;
    }
}

// The sender's path as text, empty for an unbound sender.
static void sender_path(const sockaddr_un *from, socklen_t from_len, char *path, std::size_t size)
{
    std::size_t offset = offsetof(sockaddr_un, sun_path);
    std::size_t n = from_len > offset ? from_len - offset : 0;
    // A path that fills all of sun_path has no NUL of its own; the caller's buffer is one byte
    // larger, so it still gets one.
    if (n >= size)
        n = size - 1;
    std::memcpy(path, from->sun_path, n);
    path[n] = '\0'; // an abstract name begins with NUL: no file a daemon could own
}

int nuvinfo_callback(void *object, int events, int sock)
{
    if (!(events & SOCK_EV_READ))
        return 0;
    auto *palto = static_cast<palto_struct *>(object);
    // Set on every read: credentials then come whoever bound the socket.
    nuvinfo_sock_init(sock);
    char buffer[NUV_DGRAM_MAX];
    sockaddr_un from;
    socklen_t from_len = 0;
    ucred creds{};
    bool have_creds = false;
    ssize_t n = receive_datagram(sock, buffer, &from, &from_len, &creds, &have_creds);
    if (n < 0)
        return 0;
    if (!have_creds) {
        DLOG("report without its sender's credentials: dropped");
        return 0;
    }
    // This check comes before the reply address is touched, so a dropped datagram cannot change
    // where commands are sent.
    if (creds.uid != getuid() && creds.uid != 0) {
        log_dropped_sender(creds.uid);
        return 0;
    }
    char path[sizeof from.sun_path + 1];
    sender_path(&from, from_len, path, sizeof path);
    if (path[0] && nuv_is_daemon_path(path)) {
        // Stored before the lines are processed, so the rules run for them already find this
        // sender in the record. Other senders, such as unbound ones, leave the previous address in
        // place.
        std::memcpy(&palto->reply_addr, &from, sizeof from);
        palto->reply_addr_len = static_cast<int>(from_len);
        palto->reply_sock = sock;
    }
    intake_target target{palto, creds.pid == getpid() ? NUV_FROM_LOCAL : NUV_FROM_PEER};
    nuv_split_datagram(buffer, static_cast<std::size_t>(n), intake_line, &target);
    return 0;
}

// Static storage starts zeroed, which is already the empty state, so the splitter works before any
// reset.
static nuv_splitter g_fifo_splitter;

void nuvinfo_fifo_reset(void)
{
    nuv_splitter_reset(&g_fifo_splitter);
}

int palto_info_callback(void *object, int events, int fd)
{
    if (!(events & SOCK_EV_READ))
        return 0;
    char buffer[NUV_FIFO_READ_MAX];
    ssize_t n;
    do
        n = read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return 0;
    if (n <= 0) {
        LOGSYSERR();
        return 0;
    }
    intake_target target{static_cast<palto_struct *>(object), NUV_FROM_LOCAL};
    // No flush follows: if one read ends in "AB" and the next begins with "C" and a newline, the
    // line is "ABC".
    nuv_split(&g_fifo_splitter, buffer, static_cast<std::size_t>(n), intake_line, &target);
    return 0;
}

// Only palto's user or root may own it, and nobody else may write it: every
// rule can be injected through it.
static bool fifo_trusted(const struct stat *st)
{
    if (!S_ISFIFO(st->st_mode)) {
        DLOG("not a FIFO: refused");
        return false;
    }
    if (st->st_uid != getuid() && st->st_uid != 0) {
        DLOG("FIFO of uid %u: refused", static_cast<unsigned>(st->st_uid));
        return false;
    }
    if (st->st_mode & (S_IWGRP | S_IWOTH)) {
        DLOG("FIFO writable by others (mode %04o): refused",
             static_cast<unsigned>(st->st_mode & 07777));
        return false;
    }
    return true;
}

int nuvinfo_fifo_open(const char *path, int *keep_fd)
{
    *keep_fd = -1;
    // O_NONBLOCK keeps the open from waiting for a writer, and O_NOFOLLOW refuses a symbolic link
    // as the last part of the path. The checks below use fstat on the descriptor, so they judge
    // the very file that was opened.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !fifo_trusted(&st)) {
        close(fd);
        return -1;
    }
    // The read end must be open first: a non-blocking open for writing fails with ENXIO while a
    // FIFO has no reader.
    int wfd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat wst;
    // The path is looked up a second time here and could name another file by now, so device and
    // inode must match the read end that was checked.
    if (wfd < 0 || fstat(wfd, &wst) != 0 || wst.st_ino != st.st_ino || wst.st_dev != st.st_dev) {
        DLOG("FIFO %s: no write end of the same FIFO", path);
        if (wfd >= 0)
            close(wfd);
        close(fd);
        return -1;
    }
    *keep_fd = wfd;
    nuvinfo_fifo_reset();
    return fd;
}
