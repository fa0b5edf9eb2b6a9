// Form posts to the local web server (call lists, messages, the name look-up)
// and the time text of the idle and call screens.
#include "palto/ui/web_post.h"

#include "palto/browser/httpc.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/settings_record.h"
#include "palto/runtime/sock_util.h"
#include "platform/syscfg/syscfg.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Sends form posts to the web server on the loopback address and formats the time text. The
// posting functions gather their fields in one body and hand it to web_post, which connects,
// writes an HTTP/1.0 request, reads the answer and closes. This holds the caller meanwhile, with a
// time limit for each of the three stages. A result of 0 means that the request was written,
// whatever the server answered; only the name look-up keeps the answer's text.
enum {
    TIME_SHOW_DAY_FIRST = 2,
    NOON_HOUR = 12,
    ANSWER_READ = 1024,
    ANSWER_KEEP_MAX = 4096, // of an answer only the name look-up reads anything
    NAME_TRAILING_BLANKS = 2,
};

namespace {

int ms_since(const timeval &start)
{
    timeval now, d;
    timer_clock(&now);
    tvsub(&now, &start, &d);
    // Whole milliseconds: 2 s and 350000 us give 2350.
    return static_cast<int>(d.tv_sec * 1000 + d.tv_usec / 1000);
}

// Reads the answer until the server closes, or at most WEB_POST_WAIT_MS in
// all: a handler that never answers must not hold the phone. Keeps at most
// ANSWER_KEEP_MAX bytes in *answer when given.
void read_answer(int sock, std::string *answer)
{
    timeval start;
    timer_clock(&start);
    char buffer[ANSWER_READ];
    for (;;) {
        // What is left of the one limit, worked out anew each round, so a server sending a few
        // bytes at a time cannot stretch it: after 1200 ms, 3800 remain.
        int left = WEB_POST_WAIT_MS - ms_since(start);
        if (left <= 0 || wait_socket(sock, POLLIN, left) <= 0)
            return;
        ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
        // A socket reported readable may still have nothing to give; going back to the wait keeps
        // the time limit in force.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        // Beyond the limit the bytes are still read but dropped, so the server can finish sending.
        // With 3500 bytes kept, a read of 1024 adds 596.
        if (answer && answer->size() < ANSWER_KEEP_MAX)
            answer->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n),
                                                         ANSWER_KEEP_MAX - answer->size()));
    }
}

// One form post to 127.0.0.1:80 over a connection of its own. 0 or -1.
int web_post(const char *path, const std::string &body, std::string *answer)
{
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::fprintf(stderr, "Create Socket error!\n");
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(WEB_POST_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect_within(sock, reinterpret_cast<const sockaddr *>(&to), sizeof to,
                       WEB_POST_WAIT_MS) != 0) {
        std::fprintf(stderr, "Connect error!\n");
        ::close(sock);
        return -1;
    }
    // HTTP/1.0 without keep-alive has the server close after its answer, which is the end
    // read_answer waits for. Content-length counts the body alone, not the line ends after it.
    std::string request = std::string("POST ") + path +
                          " HTTP/1.0\r\nContent-type: application/x-www-form-urlencoded\r\n"
                          "Content-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
    if (guarded_write(sock, request.data(), request.size(), WEB_POST_WAIT_MS) != 0) {
        std::fprintf(stderr, "Write error!\n");
        ::close(sock);
        return -1;
    }
    // Returns nothing: an answer that is cut short or never comes does not make the post fail.
    read_answer(sock, answer);
    ::close(sock);
    return 0;
}

} // namespace

int post_call(const char *path, const char *number, const char *name, const char *time,
              const char *duration, const char *type)
{
    std::string body;
    _encode_contents("number", number, body);
    _encode_contents("name", name, body);
    _encode_contents("time", time, body);
    _encode_contents("duration", duration, body);
    _encode_contents("type", type, body);
    return web_post(path, body, nullptr);
}

int post_sms(const char *path, const char *flag, const char *cid, const char *mid, time_t time,
             const char *content)
{
    std::fprintf(stderr, "contents len=%zu\n", content ? std::strlen(content) : 0);
    std::string body;
    if (flag)
        _encode_contents("flag", flag, body);
    _encode_contents("cid", cid, body);
    _encode_contents("mid", mid, body);
    // Widened first, as the size of time_t differs between platforms.
    _encode_contents("time", std::to_string(static_cast<long long>(time)).c_str(), body);
    _encode_contents("content", content, body);
    return web_post(path, body, nullptr);
}

const char *phonebook_get_name_by_number(const char *path, const char *number)
{
    // Overwritten by the next look-up, so the caller must use or copy the name before then.
    static char name[WEB_NAME_TEXT_LEN];
    std::printf("start phonebook get name by number, path=[%s]; number=[%s] \n", path,
                number ? number : "");
    std::string body, answer;
    _encode_contents("number", number, body);
    if (web_post(path, body, &answer) != 0)
        return nullptr;
    // The body is what follows the first empty line; its first line is the name.
    std::size_t at = answer.find("\r\n\r\n");
    std::size_t skip = 4;
    std::size_t lf = answer.find("\n\n");
    // Takes whichever kind of empty line comes first. A find without a match gives npos, the
    // largest value, so it loses the comparison.
    if (lf < at) {
        at = lf;
        skip = 2;
    }
    name[0] = '\0';
    // An answer without an empty line gives an empty name; nullptr is kept for a failed post.
    if (at == std::string::npos)
        return name;
    std::string line = answer.substr(at + skip);
    // Without a line end the search gives npos, and the whole rest is taken.
    line = line.substr(0, line.find_first_of("\r\n"));
    line.resize(std::min<std::size_t>(line.size(), WEB_NAME_TEXT_LEN - 1));
    // Runs after the cut to 63 bytes and drops two blanks at most: "Home" with three blanks keeps
    // one.
    for (int i = 0; i < NAME_TRAILING_BLANKS && !line.empty() && line.back() == ' '; ++i)
        line.pop_back();
    std::memcpy(name, line.c_str(), line.size() + 1);
    return name;
}

void set_tz(void)
{
    init_tz();
}

void gettime(palto_struct *, time_t time, char *buffer)
{
    const char *show = getsyscfg("TIME_SHOW_TYPE");
    bool day_first = show && std::strtol(show, nullptr, 0) == TIME_SHOW_DAY_FIRST;
    const char *format = getsyscfg("TIME_FORMAT");
    bool twelve = format && std::strcmp(format, "12") == 0;
    const char *pattern = day_first ? (twelve ? "%d-%m-%Y %I:%M:%S" : "%d-%m-%Y %H:%M:%S")
                                    : (twelve ? "%Y-%m-%d %I:%M:%S" : "%Y-%m-%d %H:%M:%S");
    if (time == 0)
        time = std::time(nullptr);
    struct tm local {};
    // Emptied first, so a time that localtime_r cannot convert leaves an empty text.
    buffer[0] = '\0';
    if (!localtime_r(&time, &local))
        return;
    // A four-digit year fills exactly 19 characters. A longer result makes strftime return 0 with
    // the buffer's contents undefined, hence the terminator set below.
    std::size_t n = std::strftime(buffer, GETTIME_TEXT_MAX + 1, pattern, &local);
    buffer[n] = '\0';
    // Joined without a blank, as in "01:05:09PM"; 19 characters, these two and the terminator make
    // GETTIME_BUF_MIN.
    if (twelve)
        std::strcpy(buffer + n, local.tm_hour < NOON_HOUR ? "AM" : "PM");
}
