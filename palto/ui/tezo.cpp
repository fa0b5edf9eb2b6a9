// Tone-player client. The FIFO is opened without waiting and must be a FIFO:
// with no player reading, palto goes on without sound and tries again later.
#include "palto/ui/tezo.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/dsp.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum {
    TEZO_DIGIT_MS = 800,
    TEZO_TEXT_MAX = 127,
};

inline constexpr const char *TEZO_FIFO = "/tmp/tezoctl";

struct tezo {
    int fd;
    app_timer *timer;
    char text[TEZO_TEXT_MAX + 1];
    int pos;
};

tezo client = {-1, nullptr, {}, 0};

int tezo_open(void)
{
    std::string path = phone_path(TEZO_FIFO);
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        DLOG("%s is not a FIFO", path.c_str());
        close(fd);
        return -1;
    }
    client.fd = fd;
    return 0;
}

void tezo_drop(void)
{
    if (client.fd >= 0)
        close(client.fd);
    client.fd = -1;
}

// A player that went away must not end palto, whatever SIGPIPE does: the
// signal is held over the write and a raised one taken back.
ssize_t write_held(int fd, const char *text, size_t len)
{
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = write(fd, text, len);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_set, nullptr, &none);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

int command(const std::string &text)
{
    return tezo_write(text.c_str()) == static_cast<int>(text.size()) ? 0 : -1;
}

} // namespace

int tezo_init(void)
{
    if (!client.timer) {
        client.timer = _create_timer(TEZO_DIGIT_MS, &client, play_timeout, "play_timeout");
        if (!client.timer) {
            LOGSYSERR();
            return -1;
        }
    }
    // A new set-up opens the FIFO anew: an earlier player may be gone.
    tezo_drop();
    return tezo_open();
}

int tezo_write(const char *text)
{
    if (client.fd < 0 && tezo_open() < 0)
        return -1;
    ssize_t n = write_held(client.fd, text, std::strlen(text));
    if (n < 0) {
        LOGSYSERR();
        // The player left: the next command finds a new one.
        if (errno == EPIPE)
            tezo_drop();
    }
    return static_cast<int>(n);
}

int tezo_load_file(const char *file)
{
    return command(std::string("define music -loop 1 -A ") + file + "\n");
}

int tezo_load_digit(const char *file)
{
    return command(std::string("define digit -A ") + file + "\n");
}

int tezo_play_music(void)
{
    int stopped = command("stop\n");
    return command("play music\n") < 0 ? -1 : stopped;
}

int tezo_play_digit(const char *text)
{
    stop_timer(client.timer);
    std::memset(client.text, 0, sizeof client.text);
    if (text)
        std::strncpy(client.text, text, TEZO_TEXT_MAX);
    client.pos = 0;
    start_timer(client.timer, 1);
    return 0;
}

int play_timeout(void *)
{
    command("stop\n");
    stop_timer(client.timer);
    // Only digits and the dot have a sound; anything else is passed over.
    const char *file = nullptr;
    while (client.pos < TEZO_TEXT_MAX && client.text[client.pos] &&
           !(file = get_file(static_cast<unsigned char>(client.text[client.pos]))))
        ++client.pos;
    if (!file)
        return 0;
    tezo_load_digit(file);
    command("play digit\n");
    start_timer(client.timer, 1);
    ++client.pos;
    return 0;
}

int tezo_stop(void)
{
    stop_timer(client.timer);
    std::memset(client.text, 0, sizeof client.text);
    client.pos = 0;
    return command("stop\n");
}
