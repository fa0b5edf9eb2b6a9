// The UI server's clients, their stack and the frame log.
#include "platform/uiserver/ui_server.h"
#include "platform/root/phone_path.h"
#include "platform/standin/standin_ctl.h"
#include "platform/syscfg/syscfg.h"
#include "platform/uiserver/ui_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Records kept for the control socket; older ones are forgotten.
constexpr std::size_t LOG_RECORDS_MAX = 20000;
// A client that takes none of this much is gone.
constexpr std::size_t OUT_QUEUE_MAX = 1 << 20;
// Most bytes on_readable takes in one call. Whatever is left in the socket keeps it ready, so the
// next pass of the loop goes on with it.
constexpr std::size_t READ_CHUNK = 16384;

} // namespace

// Formats into a fixed buffer, so text past 1023 bytes is cut. The output goes to stderr, which
// main may have turned into a log file.
void ui_log(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "uiserver: %s\n", line);
    std::fflush(stderr);
}

ui_server::~ui_server()
{
    for (auto &c : conns_)
        if (c->fd >= 0)
            ::close(c->fd);
}

// Numbers run on across all connections and are not reused when old records are dropped, so a
// reader can ask for everything from a given number on.
void ui_server::record(int conn, const char *dir, char letter, const std::string &payload)
{
    log_.push_back(ui_log_rec{++seq_, conn, dir, letter, payload});
    if (log_.size() > LOG_RECORDS_MAX)
        log_.pop_front();
}

// Oldest first. The pointers stay good until sweep, the only place that erases connections; a
// growing conns_ moves the unique_ptrs, not the objects.
std::vector<ui_conn *> ui_server::live() const
{
    std::vector<ui_conn *> out;
    for (auto &c : conns_)
        if (!c->dead)
            out.push_back(c.get());
    return out;
}

bool ui_server::is_overlay(const ui_conn &c) const
{
    // The oldest client has nothing below it to be drawn over.
    std::vector<ui_conn *> l = live();
    // With client 1 showing a menu and client 2 text only, client 2 is an overlay. Once client 1
    // ends, client 2 is the oldest and counts as a full screen, though nothing in it changed.
    return c.only_text && !l.empty() && l.front() != &c;
}

// Searches from the newest down. The oldest live client is never an overlay, so the result is null
// only when no client is live.
ui_conn *ui_server::input_conn()
{
    std::vector<ui_conn *> l = live();
    for (auto it = l.rbegin(); it != l.rend(); ++it)
        if (!is_overlay(**it))
            return *it;
    return nullptr;
}

bool ui_server::take_changed()
{
    bool was = changed_;
    changed_ = false;
    return was;
}

// Call this after anything that can change the result of input_conn. It compares that result with
// the holder noted last time and tells both sides when the input moves.
void ui_server::restack()
{
    changed_ = true;
    ui_conn *now = input_conn();
    if (now == holder_)
        return;
    // The old holder may be dead but not yet swept, as close_conn only marks it.
    if (holder_ != nullptr && !holder_->dead) {
        holder_->covered = true;
        queue(*holder_, 'F', "N");
    }
    holder_ = now;
    // Only a client that was told 'N' gets 'Y'; one that takes the input for the first time hears
    // nothing.
    if (now != nullptr && now->covered) {
        now->covered = false;
        queue(*now, 'F', "Y");
    }
}

void ui_server::accept_conn(int fd)
{
    // The struct starts zeroed and uid 0 is accepted below, so a failed getsockopt has to be
    // tested by itself.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != geteuid() && cred.uid != 0)) {
        ui_log("client of uid %d refused", static_cast<int>(cred.uid));
        ::close(fd);
        // The descriptor is closed here as well, since the caller has already given it up.
        return;
    }
    auto c = std::make_unique<ui_conn>();
    c->id = next_id_++;
    c->fd = fd;
    record(c->id, "open", '-', "pid " + std::to_string(cred.pid));
    ui_log("client %d (pid %d) connected", c->id, static_cast<int>(cred.pid));
    conns_.push_back(std::move(c));
    // A new client has sent nothing but counts as text only, so it takes the input just when no
    // other live client is there.
    restack();
}

// Only marks the connection and leaves it in conns_, because callers still hold references or are
// looping over the list. The object goes away in sweep. A second call does nothing, so the first
// reason is the one logged.
void ui_server::close_conn(ui_conn &c, const std::string &reason)
{
    if (c.dead)
        return;
    ::close(c.fd);
    c.fd = -1;
    c.dead = true;
    record(c.id, "close", '-', reason);
    ui_log("client %d closed: %s", c.id, reason.c_str());
}

void ui_server::sweep()
{
    bool any = false;
    for (auto &c : conns_)
        any = any || c->dead;
    if (!any)
        return;
    // Must come before the erase, or restack would look at a freed connection.
    if (holder_ != nullptr && holder_->dead)
        holder_ = nullptr;
    std::erase_if(conns_, [](const std::unique_ptr<ui_conn> &c) { return c->dead; });
    // The client now on top may be one that was covered, and this is where it gets its 'F' 'Y'.
    restack();
}

void ui_server::send_bytes(ui_conn &c, const std::string &bytes)
{
    if (c.dead)
        return;
    // Appended behind older bytes, so frames keep their order. The limit is tested after a write
    // attempt and so counts only what the kernel would not take.
    c.out += bytes;
    on_writable(c);
    if (!c.dead && c.out.size() > OUT_QUEUE_MAX)
        close_conn(c, "reads nothing");
}

void ui_server::queue(ui_conn &c, char letter, const std::string &payload)
{
    if (c.dead)
        return;
    // Recorded before sending, so that a "close" caused by the send comes after the "out" record
    // in the log.
    record(c.id, "out", letter, payload);
    send_bytes(c, ui_frame_encode(letter, payload));
}

// Sends until the queue is empty or the socket is full. A partial send drops just the bytes taken;
// the rest waits for serve to see POLLOUT.
void ui_server::on_writable(ui_conn &c)
{
    while (!c.dead && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            close_conn(c, std::string("write: ") + std::strerror(errno));
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
}

void ui_server::on_readable(ui_conn &c)
{
    char buf[READ_CHUNK];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // Leftover bytes in the reader mean the client stopped in the middle of a frame, which the
        // logged reason tells apart from a normal end.
        close_conn(
            c, n == 0 ? (c.reader.pending() > 0 ? "end of stream inside a frame" : "end of stream")
                      : std::string("read: ") + std::strerror(errno));
        return;
    }
    c.reader.feed(buf, static_cast<std::size_t>(n));
    ui_wire_frame f;
    std::string why;
    int got;
    // One read can hold several frames. Handling a frame can also close this client, through
    // restack and a failed send; got is then still 1 and the error branch below is skipped.
    while (!c.dead && (got = c.reader.next(&f, &why)) == 1)
        dispatch(c, f);
    // A bad length field leaves no way to find the next frame, so the connection ends.
    if (got < 0) {
        record(c.id, "bad", '-', why);
        ui_log("client %d: %s", c.id, why.c_str());
        close_conn(c, why);
    }
}

void ui_server::answer_width(const std::string &text)
{
    // A width set through set_width wins over the count. Otherwise "Zoë", four bytes in UTF-8,
    // gives 3.
    std::string value = width_.empty() ? std::to_string(ui_columns(text)) : width_;
    // Written before the next frame is read: the client polls for it.
    if (setsyscfg("TXT_LEN", value.c_str()) != 0)
        ui_log("TXT_LEN not written");
}

void ui_server::dispatch(ui_conn &c, const ui_wire_frame &f)
{
    record(c.id, "in", f.letter, f.payload);
    // A width query is answered through the TXT_LEN setting, not by a frame, and neither touches
    // the screen nor ends the text-only state.
    if (f.letter == 'l') {
        answer_width(f.payload);
        return;
    }
    std::string why;
    // The frame was whole, so the stream is still in step: only this frame is dropped and the
    // client stays.
    if (!c.screen.apply(f.letter, f.payload, &why)) {
        record(c.id, "bad", f.letter, why);
        ui_log("client %d: frame '%s' dropped: %s", c.id,
               ui_escape(std::string(1, f.letter), true).c_str(), why.c_str());
        return;
    }
    // The first accepted frame other than 'T' makes the client a full screen for good, since
    // nothing sets only_text again. If it was an overlay, it may now take the input from an older
    // client, which then gets 'F' 'N'.
    if (f.letter != 'T' && c.only_text) {
        c.only_text = false;
        restack();
    }
    changed_ = true;
}

// A result of 0 means there was a client to send to, not that it took the bytes; a failed send
// shows up as a "close" record.
int ui_server::send_replies(const std::vector<ui_reply> &replies, std::string *why)
{
    ui_conn *c = input_conn();
    if (c == nullptr) {
        *why = "no client";
        return -1;
    }
    for (const ui_reply &r : replies)
        queue(*c, r.letter, r.payload);
    changed_ = true;
    return 0;
}

int ui_server::key(unsigned char code, std::string *why)
{
    ui_conn *c = input_conn();
    if (c == nullptr) {
        *why = "no client";
        return -1;
    }
    return send_replies(c->screen.press(code), why);
}

// Changes only the server's copy of the prompt and sends nothing; input is the call that sends
// replies for an entered text.
int ui_server::type(char ch, std::string *why)
{
    ui_conn *c = input_conn();
    if (c == nullptr || !c->screen.type(ch)) {
        *why = "no prompt";
        return -1;
    }
    changed_ = true;
    return 0;
}

int ui_server::frame(char letter, const std::string &payload, std::string *why)
{
    // Checked here because ui_frame_encode gives an empty string for such a payload, and the log
    // would then list a frame that was never sent.
    if (payload.size() > UI_PAYLOAD_MAX) {
        *why = "payload too long";
        return -1;
    }
    return send_replies({ui_reply{letter, payload}}, why);
}

int ui_server::raw(const std::string &bytes, std::string *why)
{
    ui_conn *c = input_conn();
    if (c == nullptr) {
        *why = "no client";
        return -1;
    }
    // The bytes go out without a frame head, so they are logged with '-' as the letter.
    record(c->id, "out", '-', bytes);
    send_bytes(*c, bytes);
    return 0;
}

int ui_server::choose(std::size_t item, std::string *why)
{
    ui_conn *c = input_conn();
    std::vector<ui_reply> out;
    if (c == nullptr || !c->screen.choose(item, &out)) {
        *why = "no menu with that item";
        return -1;
    }
    return send_replies(out, why);
}

int ui_server::input(const std::string &text, std::string *why)
{
    ui_conn *c = input_conn();
    std::vector<ui_reply> out;
    if (c == nullptr || !c->screen.enter(text, &out)) {
        *why = "no prompt";
        return -1;
    }
    return send_replies(out, why);
}

namespace {

constexpr const char *DEVICES_CTL_PATH = "/tmp/devices.ctl";
constexpr int DEVICES_CTL_WAIT_MS = 1000;

} // namespace

int ui_server::hook(bool up, std::string *why)
{
    // The device stand-in serves the hook switch: it moves the handset itself.
    struct stat path_st {};
    // Looked up on each call, so a socket that appears or goes away while the server runs changes
    // the route taken.
    if (::stat(hook_path_.c_str(), &path_st) == 0 && S_ISSOCK(path_st.st_mode)) {
        std::string answer;
        if (standin_ctl_call(phone_path(DEVICES_CTL_PATH), up ? "hook up" : "hook down",
                             DEVICES_CTL_WAIT_MS, &answer) != 0) {
            *why = "device stand-in: " + (answer.empty() ? std::string("no answer") : answer);
            return -1;
        }
        hook_up_ = up;
        changed_ = true;
        return 0;
    }
    // Only into the device or FIFO, never a file of that name.
    int fd = ::open(hook_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    // O_NONBLOCK makes opening a FIFO without a reader fail at once instead of stopping the whole
    // loop.
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        *why = hook_path_ + (fd < 0 ? std::string(": ") + std::strerror(errno) : ": not a device");
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    char byte = up ? 'R' : 'Q';
    ssize_t n = ::write(fd, &byte, 1);
    // Kept because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    if (n != 1) {
        *why = hook_path_ + ": " + std::strerror(e);
        return -1;
    }
    // Set only after the byte was written, so a failed move leaves the handset state as it was.
    hook_up_ = up;
    changed_ = true;
    return 0;
}

std::vector<std::string> ui_server::screen() const
{
    std::vector<ui_conn *> l = live();
    ui_conn *shown = nullptr;
    // Goes from oldest to newest. With 1 a menu, 2 an overlay saying "Call" and 3 an overlay
    // without text, 2 is shown while keys still go to 1. A newer full screen replaces whatever was
    // picked before it.
    for (ui_conn *c : l) {
        if (!is_overlay(*c))
            shown = c;
        else if (shown != nullptr && !c->screen.text().empty())
            shown = c;
    }
    // The newest overlay with text above the shown screen covers it.
    return shown == nullptr ? std::vector<std::string>{} : shown->screen.lines();
}

int ui_server::drop(int id)
{
    int n = 0;
    // Works on a copy of the list, and ids start at 1, which leaves 0 free to mean every client.
    for (ui_conn *c : live())
        if (id == 0 || c->id == id) {
            close_conn(*c, "dropped");
            ++n;
        }
    return n;
}
