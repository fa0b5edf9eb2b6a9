// Commands to the SIP daemon, sent to the sender of the last report.
#include "palto/ui/nuvctrl.h"

#include "palto/runtime/dlog.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>

namespace {

enum {
    CID_SHOW_ONCE = 2,
    CID_HIDE_ONCE = 3,
};

// The command being sent is a secret: its log lines show '*' for its bytes.
bool masked_send;

// Whether a report has set the reply target: a bound sender with a path.
bool reply_target_known(const palto_struct *palto)
{
    return palto->reply_addr_len > static_cast<int>(offsetof(sockaddr_un, sun_path)) &&
           palto->reply_addr_len <= static_cast<int>(sizeof palto->reply_addr) &&
           palto->reply_addr.sun_path[0] != '\0';
}

// Whether this dial string hides the caller's number, spending a next-call choice.
bool dial_hides_caller_id(palto_struct *palto)
{
    const char *endpoint = getsyscfg("ENDPOINT_TYPE");
    if (endpoint == nullptr || std::strcmp(endpoint, "SIP") != 0)
        return false;
    if (palto->next_call_cid == CID_HIDE_ONCE) {
        palto->next_call_cid = 0;
        return true;
    }
    if (palto->next_call_cid == CID_SHOW_ONCE) {
        palto->next_call_cid = 0;
        return false;
    }
    return palto->cid_hidden != 0;
}

} // namespace

int nuvctrl_write(palto_struct *palto, const char *text, int len)
{
    if (len < 0 || len >= NUVCTRL_TEXT_MAX) {
        DLOG("refused a command of %d bytes", len);
        return -1;
    }
    char line[NUVCTRL_TEXT_MAX + 1];
    std::memcpy(line, text, static_cast<std::size_t>(len));
    line[len] = '\n';
    line[len + 1] = '\0';
    char shown[NUVCTRL_TEXT_MAX + 1];
    std::memcpy(shown, line, static_cast<std::size_t>(len) + 2);
    if (masked_send)
        std::memset(shown, '*', static_cast<std::size_t>(len));
    DLOG("send to nuv: %s", shown);
    if (!reply_target_known(palto)) {
        DLOG("no report yet: nowhere to send [%.*s]", len, shown);
        return -1;
    }
    const auto *to = reinterpret_cast<const sockaddr *>(&palto->reply_addr);
    const auto to_len = static_cast<socklen_t>(palto->reply_addr_len);
    int err = 0;
    for (int tries = 1;; ++tries) {
        ssize_t n = ::sendto(palto->reply_sock, line, static_cast<std::size_t>(len) + 1,
                             MSG_DONTWAIT | MSG_NOSIGNAL, to, to_len);
        if (n >= 0)
            return static_cast<int>(n);
        err = errno;
        if (err != EAGAIN || tries == NUVCTRL_SEND_TRIES) {
            DLOG("%s(): sock %d: %s, %.*s (try %d)", __func__, palto->reply_sock,
                 std::strerror(err), static_cast<int>(sizeof palto->reply_addr.sun_path),
                 palto->reply_addr.sun_path, tries);
            return -1;
        }
    }
}

int nuvctrl_send(palto_struct *palto, const char *command)
{
    return nuvctrl_write(palto, command, static_cast<int>(std::strlen(command)));
}

int nuvctrl_write_masked(palto_struct *palto, const char *text, int len)
{
    masked_send = true;
    int sent = nuvctrl_write(palto, text, len);
    masked_send = false;
    return sent;
}

int nuvctrl_write_dial_digit(palto_struct *palto, const char *digits, int len)
{
    if (len < 0)
        return -1;
    if (len > NUVCTRL_DIGITS_MAX)
        len = NUVCTRL_DIGITS_MAX;
    DLOG("dial digit: %.*s", len, digits);
    // The unprefixed text keeps its NUL in the datagram: the daemon ends its
    // text there, as it ends the '_' text at the newline.
    char text[NUVCTRL_DIGITS_MAX + 2];
    if (dial_hides_caller_id(palto)) {
        text[0] = '_';
        std::memcpy(text + 1, digits, static_cast<std::size_t>(len));
    } else {
        std::memcpy(text, digits, static_cast<std::size_t>(len));
        text[len] = '\0';
    }
    return nuvctrl_write(palto, text, len + 1);
}
