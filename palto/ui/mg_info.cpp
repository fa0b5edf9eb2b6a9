// Media-gateway reports: the RTP statistics of the current call, the DSP's
// report requests and the upload of the QoS log after a bad call.
#include "palto/ui/mg_info.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/dsp.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/service_ctl.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes gateway datagrams apart into report lines, sums up the RTP statistics of a call and logs
// the call when a threshold was passed. mginfo_callback feeds each line to process_mg_info, whose
// "rtpstat" branch updates palto->qos and raises threshold_exceeded. start_send_qos_log clears
// that flag and starts the timer by which palto_dsp_w_report keeps asking the DSP for reports.
// send_rtp_qos, at the end of the call, acts on the flag: it fills in the call's fields, appends
// one line to the log, clears the record and starts the upload tool, in that order.
enum {
    RECV_EAGAIN_TRIES = 5,
    RTPSTAT_VALUES = 8,
    RTPSTAT_TEXT_AT = 8, // the fields begin at the ninth character
    RTP_LOG_LINE_MAX = 1024,
    QOS_NUMBER_TEXT = 16,
};

constexpr const char *QOS_LOG_TIME_KEY = "QOS_LOG_TIME";

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// Fits process_mg_info to the splitter's callback, which hands the record over as a plain pointer.
void mg_line(void *owner, char *line)
{
    process_mg_info(record(owner), line);
}

// The next blank-separated token of *p into `out` (cut to fit): false when none is left.
bool next_token(const char **p, char *out, std::size_t size)
{
    const char *s = *p;
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '\0')
        return false;
    std::size_t n = 0;
    while (s[n] != '\0' && s[n] != ' ' && s[n] != '\t')
        ++n;
    // A token that is too long is cut in `out`, but *p still moves past all of it, so its
    // remainder is not taken for the next field.
    std::size_t kept = n < size - 1 ? n : size - 1;
    std::memcpy(out, s, kept);
    out[kept] = '\0';
    *p = s + n;
    return true;
}

// A whole number token kept in 32 bits, as the gateway's counters are: false for no number.
bool parse_u32(const char *text, int base, uint32_t *value)
{
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, base);
    // Refuses a token without digits, one with anything after the number, and one beyond 64 bits.
    // What passes is reduced to 32 bits: "-1" is kept as 4294967295 and turns back into -1 where
    // qos_rtpstat casts it to int32_t.
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

void decode_address(uint32_t v, char *out, std::size_t size)
{
    // The lowest byte is printed first: 0x0100007F becomes 127.0.0.1.
    std::snprintf(out, size, "%u.%u.%u.%u", v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu,
                  (v >> 24) & 0xFFu);
}

// A threshold setting with a value; false when it is absent or empty.
bool threshold(const char *key, long long *value)
{
    // A setting of "0" is a threshold too, and then any loss or jitter above 0 raises the alarm.
    const char *v = getsyscfg(key);
    if (!v || !*v)
        return false;
    *value = std::atoll(v);
    return true;
}

// The fields come in a fixed order: a source text, eight decimal numbers, then the remote address
// in hexadecimal. The record keeps the numbers of the latest report, while its sums, alarms and
// worst loss grow over the call.
void qos_rtpstat(palto_struct *palto, const char *fields)
{
    qos_record &q = palto->qos;
    const char *p = fields;
    char token[QOS_TEXT_LEN];
    if (!next_token(&p, token, sizeof token))
        token[0] = '\0';
    std::snprintf(q.source, sizeof q.source, "%s", token);
    // A short line leaves the rest of this report at 0.
    uint32_t values[RTPSTAT_VALUES] = {};
    uint32_t address = 0;
    int i = 0;
    // Stops at the first token that is no number; the values before it stay. i is then below 8, so
    // the address is not looked for and is shown as 0.0.0.0.
    for (; i < RTPSTAT_VALUES && next_token(&p, token, sizeof token); ++i)
        if (!parse_u32(token, 10, &values[i]))
            break;
    if (i == RTPSTAT_VALUES && next_token(&p, token, sizeof token) && std::strlen(token) <= 8 &&
        !parse_u32(token, 16, &address))
        address = 0;
    decode_address(address, q.remote_addr, sizeof q.remote_addr);
    q.value1 = static_cast<int32_t>(values[0]);
    q.value2 = static_cast<int32_t>(values[1]);
    q.expected_interval = values[2];
    q.received = values[3];
    q.jitter = values[4];
    q.value6 = static_cast<int32_t>(values[5]);
    q.value7 = static_cast<int32_t>(values[6]);
    q.value8 = static_cast<int32_t>(values[7]);
    ++q.reports;
    DLOG("qos.expected_interval=%u", q.expected_interval);

    // Two reports with 2 and 5 percent loss leave loss_sum 7 and worst_loss 5; with the count of
    // reports in the same log line an average can be worked out.
    unsigned loss = qos_loss_percent(q.expected_interval, q.received);
    q.loss_sum += loss;
    if (loss > q.worst_loss)
        q.worst_loss = loss;
    long long limit = 0;
    // Only a loss above the threshold counts: at a setting of 5, a loss of 5 raises nothing and 6
    // does. The flag stays up for the later reports of the call.
    if (threshold("PACKET_LOSS_THRE", &limit) && loss > limit) {
        q.threshold_exceeded = 1;
        ++q.loss_alarms;
    }
    if (threshold("JITTER_THRE", &limit) && q.jitter > limit) {
        q.threshold_exceeded = 1;
        ++q.jitter_alarms;
    }
    // The clearing of the call uploads while the QoS log is on: that is this flag.
    if (q.threshold_exceeded)
        palto->qos_log = 1;
}

// The report timer's period in seconds: QOS_LOG_TIME, written as the default
// when it has none; at most a day, so the milliseconds cannot overflow.
int qos_log_seconds(void)
{
    const char *v = getsyscfg(QOS_LOG_TIME_KEY);
    if (!v || !*v) {
        setsyscfg(QOS_LOG_TIME_KEY, std::to_string(QOS_LOG_TIME_DEFAULT_S).c_str());
        return QOS_LOG_TIME_DEFAULT_S;
    }
    int s = setting_seconds(QOS_LOG_TIME_KEY, QOS_LOG_TIME_DEFAULT_S);
    return s < 1 ? QOS_LOG_TIME_DEFAULT_S : s;
}

// A field of the log line: one token, whatever the caller put in its name.
void put_value(std::string &line, const char *key, const char *value, std::size_t room)
{
    line += ' ';
    line += key;
    line += '=';
    // Reading stops at the size of the field, so a text that fills it without a terminator is not
    // overrun.
    std::size_t n = strnlen(value, room);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        // Blanks and control characters become '_', so a value can neither start a new field nor
        // end the line: "12 34" is logged as "12_34". Bytes above 0x7F pass unchanged.
        line += c <= ' ' || c == 0x7F ? '_' : static_cast<char>(c);
    }
}

void put_number(std::string &line, const char *key, long long value)
{
    char text[QOS_NUMBER_TEXT];
    std::snprintf(text, sizeof text, "%lld", value);
    put_value(line, key, text, sizeof text);
}

std::string rtp_log_line(const qos_record &q)
{
    std::string line = "qos";
    put_value(line, "start", q.start_time, sizeof q.start_time);
    put_value(line, "duration", q.duration, sizeof q.duration);
    put_value(line, "local_number", q.local_number, sizeof q.local_number);
    put_value(line, "peer", q.peer, sizeof q.peer);
    put_value(line, "local_addr", q.local_addr, sizeof q.local_addr);
    put_value(line, "remote_addr", q.remote_addr, sizeof q.remote_addr);
    put_value(line, "mac", q.mac, sizeof q.mac);
    put_number(line, "reports", q.reports);
    put_number(line, "worst_loss", q.worst_loss);
    put_number(line, "loss_sum", q.loss_sum);
    put_number(line, "loss_alarms", q.loss_alarms);
    put_number(line, "jitter_alarms", q.jitter_alarms);
    line += '\n';
    return line;
}

void fill_call_fields(palto_struct *palto)
{
    qos_record &q = palto->qos;
    // Every endpoint type other than SIP takes its number from the H.323 setting.
    const char *number_key =
        setting_is("ENDPOINT_TYPE", "SIP") ? "SIP_LOCAL_PHONE_NUM" : "H323_PHONE_NUM";
    const char *number = getsyscfg(number_key);
    std::snprintf(q.local_number, sizeof q.local_number, "%s", number ? number : "");
    const char *address = getsyscfg("@eth0_ip");
    std::snprintf(q.local_addr, sizeof q.local_addr, "%s", address ? address : "");
    const char *mac = getsyscfg("MAC0");
    std::snprintf(q.mac, sizeof q.mac, "%s", mac ? mac : "");
    // A negative length counts as 0. 3725 seconds are written as 01:02:05; the hours are not
    // wrapped at 24.
    int s = palto->call_seconds > 0 ? palto->call_seconds : 0;
    std::snprintf(q.duration, sizeof q.duration, "%.02d:%.02d:%.02d", s / 3600, s / 60 % 60,
                  s % 60);
}

// Appends the call's line: never through a link, only to a regular file (a
// planted FIFO must not block the loop), in one write.
int append_rtp_log(const std::string &line)
{
    const std::string path = phone_path(MGINFO_RTP_LOG);
    // O_NOFOLLOW makes a symbolic link fail, O_NONBLOCK makes a FIFO without a reader fail instead
    // of waiting for one, and O_APPEND puts the line at the current end of the file. A new file is
    // readable by its owner alone.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    struct stat st {};
    int result = -1;
    // The open descriptor is examined, not the path, so the file tested is the one written. A
    // write that takes only part of the line counts as failed.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        DLOG("%s is not a regular file", path.c_str());
    else if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        LOGSYSERR();
    else
        result = 0;
    ::close(fd);
    return result;
}

} // namespace

int mginfo_callback(void *object, int events, int sock)
{
    if (!(events & SOCK_EV_READ))
        return 0;
    auto *palto = record(object);
    char buffer[MGINFO_DGRAM_MAX];
    ssize_t n;
    int eagain_left = RECV_EAGAIN_TRIES;
    for (;;) {
        // recvfrom overwrites the length, so it is set again for each try.
        socklen_t len = sizeof palto->mg_addr;
        n = ::recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&palto->mg_addr), &len);
        if (n >= 0) {
            palto->mg_addr_len = static_cast<int>(len);
            palto->mg_sock = sock;
            break;
        }
        // EINTR is retried without limit, EAGAIN five times in a row without waiting; the sixth
        // EAGAIN gives up until the next event.
        if (errno == EINTR || (errno == EAGAIN && eagain_left-- > 0))
            continue;
        DLOG("%s(): sock %d: %m, %s\n", __func__, sock, PALTO_MGINFO_PATH);
        return 0;
    }
    // The splitter lives for one datagram, so an unfinished line is not joined to the next
    // datagram; the flush after the split ends it.
    nuv_splitter lines;
    nuv_splitter_reset(&lines);
    nuv_split(&lines, buffer, static_cast<std::size_t>(n), mg_line, palto);
    nuv_split_flush(&lines, mg_line, palto);
    return 0;
}

void process_mg_info(palto_struct *palto, const char *text)
{
    char copy[MGINFO_LINE_MAX + 1];
    // chop() writes into its text, so it works on a copy, cut to MGINFO_LINE_MAX characters.
    std::snprintf(copy, sizeof copy, "%s", text);
    char *line = chop(copy);
    if (line[0] == '\0')
        return;
    if (strncasecmp(line, "rtpstat", 7) == 0) {
        // A bare "rtpstat" gives an empty text here and still counts as a report, with all its
        // numbers at 0.
        qos_rtpstat(palto, tail(line, RTPSTAT_TEXT_AT));
    } else if (strncasecmp(line, "start", 5) == 0) {
        if (palto->dsp)
            set_dsp_speaker_ecfilter(palto->dsp);
    }
}

unsigned qos_loss_percent(unsigned expected, unsigned received)
{
    if (expected == 0 || received >= expected)
        return 0;
    // 64 bits keep the product from overflowing. The result is cut, not rounded: 200 expected and
    // 197 received is 1.5 percent and gives 1.
    return static_cast<unsigned>(uint64_t{expected - received} * 100u / expected);
}

// The local number, address and MAC are left alone, because fill_call_fields sets them before a
// line is written.
void reset_qos(palto_struct *palto)
{
    qos_record &q = palto->qos;
    q.threshold_exceeded = 0;
    q.value1 = q.value2 = q.value6 = q.value7 = q.value8 = 0;
    q.expected_interval = q.received = q.jitter = 0;
    q.reports = q.loss_alarms = q.jitter_alarms = 0;
    q.worst_loss = q.loss_sum = 0;
    palto->qos_log = 0;
    q.source[0] = q.remote_addr[0] = q.start_time[0] = q.duration[0] = '\0';
}

void start_send_qos_log(palto_struct *palto)
{
    palto->qos_log = 0;
    palto->qos.threshold_exceeded = 0;
    if (palto->dsp)
        dsp_get_report(palto->dsp, 1);
    app_timer *timer = palto->dsp_report_timer;
    if (!timer)
        return;
    stop_timer(timer);
    // QOS_LOG_TIME is read at each start, so a changed setting takes effect with the next call; 30
    // seconds become 30000 ms.
    timer->interval_ms = qos_log_seconds() * 1000;
    start_timer(timer, 1);
    DLOG("dsp report every %d ms", timer->interval_ms);
}

int palto_dsp_w_report(void *object)
{
    auto *palto = record(object);
    if (palto->dsp)
        dsp_get_report(palto->dsp, 0);
    DLOG("dsp report requested");
    // The callback starts its own timer again, so the requests go on until some other code stops
    // it, as rule_bz does on a busy line.
    stop_timer(palto->dsp_report_timer);
    start_timer(palto->dsp_report_timer, 1);
    return 0;
}

void send_rtp_qos(palto_struct *palto)
{
    if (palto->qos.threshold_exceeded <= 0)
        return;
    fill_call_fields(palto);
    // When the log cannot be written the record keeps its values and the tool is not started. The
    // reset comes after the line is built, because it clears the texts the line is made of.
    if (append_rtp_log(rtp_log_line(palto->qos)) < 0)
        return;
    reset_qos(palto);
    char arg0[] = "pushrec";
    char arg1[] = "rtp";
    char *argv[] = {arg0, arg1, nullptr};
    char *envp[] = {nullptr};
    start_tool(phone_path(PUSHREC_TOOL), argv, envp, 255);
}
