// The device stand-in against a tiny client that plays palto over its
// SEQPACKET wire: every kind of request, the state each leaves, reports and
// hook bytes on the data connection, failures, the control socket and the
// watch pane.
#include "platform/devices/device_proto.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/devices.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <sstream>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The low byte is the number the log shows: 0x40045605 appears as "dsp 5" and 0x40045647 as "dsp
// 71". ECHO_READ and ECHO_WRITE share 0x1C, which is 28, and differ only in the direction bits at
// the top. The size field says 4 throughout, even for requests that carry 8 or 1024 bytes, so a
// payload's length can't be taken from it.
constexpr std::uint32_t TONE = 0x40045601, DTMF = 0x40045603, PORT = 0x40045604,
                        VOLUME = 0x40045605, MUTE = 0x40045607, GAIN = 0x4004560B,
                        ECHO = 0x4004560C, INIT = 0x4004560F, ECHO_READ = 0x8004561C,
                        ECHO_WRITE = 0x4004561C, DSP_GPIO = 0x40045647,
                        DSP_GPIO_CONFIG = 0x40045648;

// Returns a connected descriptor that the caller must close, or -1. The address starts zeroed and
// strncpy leaves its last byte alone, so the path stays terminated.
int seqpacket_connect(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One record in within `ms`; "" and false for none or the end.
bool recv_within(int fd, int ms, std::string *out)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    // A SEQPACKET receive drops whatever part of a record doesn't fit the buffer, so the buffer
    // has room beyond the largest record.
    char buf[DEVICE_MAX_RECORD + 64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    // Records hold zero bytes, so the length comes from recv and not from a terminator.
    out->assign(buf, static_cast<std::size_t>(n));
    return true;
}

// The four bytes as they lie in memory, in the host's own byte order.
std::string int_bytes(std::int32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// 16-bit words, low byte first.
std::string words(std::initializer_list<unsigned> ws)
{
    // For example, {1, 0x0004} becomes 01 00 04 00.
    std::string out;
    for (unsigned w : ws) {
        out.push_back(static_cast<char>(w & 0xff));
        out.push_back(static_cast<char>(w >> 8));
    }
    return out;
}

std::string gpio_record(std::int32_t line, std::uint8_t value)
{
    return int_bytes(line) + int_bytes(value);
}

// palto's side of one open device.
struct dev_client {
    // Requests and their answers go over req. Whatever the device sends by itself, such as hook
    // bytes and reports, arrives on data. Either is -1 while not connected.
    int req = -1, data = -1;

    ~dev_client() { close(); }
    void close()
    {
        if (req >= 0)
            ::close(req);
        if (data >= 0)
            ::close(data);
        // Resetting both lets close() run again from the destructor, or open() be used anew,
        // without closing a descriptor number that now belongs to something else.
        req = data = -1;
    }

    // The raw exchange: one record, one answer.
    int call(std::uint32_t kind, std::uint32_t request, std::string *bytes, int *err)
    {
        // Header and payload have to leave in a single send, because each send is one record and
        // the other side reads the two together.
        device_request head{kind, request, static_cast<std::uint32_t>(bytes->size())};
        std::string out(reinterpret_cast<const char *>(&head), sizeof head);
        out += *bytes;
        std::string in;
        // MSG_NOSIGNAL turns a vanished peer into an error return where SIGPIPE would kill the
        // test program. An err of -1 marks a broken exchange, as opposed to an errno value the
        // device answered with.
        if (::send(req, out.data(), out.size(), MSG_NOSIGNAL) < 0 || !recv_within(req, 2000, &in) ||
            in.size() < sizeof(device_answer)) {
            *err = -1;
            return -1;
        }
        // The answer's payload replaces *bytes, so the argument works both ways: a read request
        // finds its data there, and a refused one finds it empty.
        device_answer a{};
        std::memcpy(&a, in.data(), sizeof a);
        EXPECT_EQ(a.length, in.size() - sizeof a);
        *bytes = in.substr(sizeof a);
        *err = a.error;
        return a.result;
    }

    // Opening takes two connections to the same path. The first sends DEVICE_OPEN with the flags
    // and gets a positive session number; the second sends DEVICE_ATTACH with that number and
    // becomes the data connection. After a failure the first may still be connected, so call
    // close() before trying again on the same object.
    bool open(const char *device, int flags, int *err = nullptr)
    {
        const std::string path = phone_path(device);
        req = seqpacket_connect(path);
        if (req < 0)
            return false;
        std::string none;
        int e = 0;
        int session = call(DEVICE_OPEN, static_cast<std::uint32_t>(flags), &none, &e);
        // Filled in before the session is checked, so that a refused open still tells its errno.
        if (err != nullptr)
            *err = e;
        if (session <= 0)
            return false;
        data = seqpacket_connect(path);
        device_request head{DEVICE_ATTACH, static_cast<std::uint32_t>(session), 0};
        std::string in;
        // Receiving the attach answer here also takes it off the data connection; otherwise the
        // first read() would return it in place of device bytes.
        return data >= 0 && ::send(data, &head, sizeof head, MSG_NOSIGNAL) == sizeof head &&
               recv_within(data, 2000, &in) && in.size() == sizeof(device_answer) &&
               reinterpret_cast<const device_answer *>(in.data())->result == 0;
    }

    int ioctl(std::uint32_t request, std::string *arg, int *err)
    {
        return call(DEVICE_IOCTL, request, arg, err);
    }
    int ioctl_int(std::uint32_t request, std::int32_t v, int *err)
    {
        // A local copy takes the answer's payload, so callers of this form see only the result and
        // err.
        std::string arg = int_bytes(v);
        return call(DEVICE_IOCTL, request, &arg, err);
    }
    // Sends the same four bytes as ioctl_int, but marked as the ioctl argument itself and not as
    // memory it points to. The LCD requests want this form, while the DSP tone request refuses it
    // with EFAULT.
    int value(std::uint32_t request, std::int32_t v, int *err)
    {
        std::string arg = int_bytes(v);
        return call(DEVICE_IOCTL_VALUE, request, &arg, err);
    }
    int write(const std::string &bytes, int *err)
    {
        // call() overwrites its buffer with the answer, so the caller's bytes are copied first. On
        // success the result is the number of bytes taken.
        std::string b = bytes;
        return call(DEVICE_WRITE, 0, &b, err);
    }
    // One read of the device; "" when nothing came within `ms`.
    std::string read(int ms = 1000)
    {
        // Stays empty both on a timeout and when the connection has ended. A test that must tell
        // the two apart calls recv on data directly.
        std::string out;
        recv_within(data, ms, &out);
        return out;
    }
};

class Devices : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(proc_.start(root_.dir() + "/devices.out", &why)) << why;
    }
    void TearDown() override { proc_.stop(); }

    devices_process proc_;
};

TEST_F(Devices, EveryDevicePathIsAPrivateSeqpacketSocket)
{
    for (const char *p :
         {"/dev/vpdspctl", "/dev/gpio", "/dev/glcd", "/dev/hookflash", "/tmp/devices.ctl"}) {
        SCOPED_TRACE(p);
        struct stat st {};
        // lstat doesn't follow links, so a symbolic link to a socket would fail the next check.
        ASSERT_EQ(::lstat(phone_path(p).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    int type = 0;
    socklen_t len = sizeof type;
    dev_client c;
    ASSERT_TRUE(c.open("/dev/vpdspctl", O_RDWR));
    ASSERT_EQ(::getsockopt(c.data, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    // One client holds two connections but counts once: sessions are counted, not sockets.
    EXPECT_EQ(devs::state_of("clients.dsp"), "1");
}

TEST_F(Devices, DspValuesAreTakenAndKept)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    // The state and the log may write one value differently: gain 0x105 is kept as "0x0105" and
    // logged as 261. DTMF words pile up in the state, so after 0x8300 and 0x810b the key holds
    // both.
    struct value_case {
        std::uint32_t request;
        std::int32_t value;
        const char *key;
        const char *kept;
        const char *logged;
    };
    // In order: volume and gain go to the port selected before them.
    const value_case cases[] = {
        {INIT, 3, "dsp.init", "3", "dsp 15 init 3 -> 0"},
        {TONE, static_cast<std::int32_t>(0x80000005), "dsp.tone", "0x80000005",
         "dsp 1 tone 0x80000005 -> 0"},
        {TONE, 0, "dsp.tone", "0", "dsp 1 tone 0 -> 0"},
        {PORT, 1, "dsp.port", "1", "dsp 4 port 1 -> 0"},
        {VOLUME, 4, "dsp.volume.1", "4", "dsp 5 volume 4 -> 0"},
        {GAIN, 0x105, "dsp.gain.1", "0x0105", "dsp 11 gain 261 -> 0"},
        {PORT, 7, "dsp.port", "7", "dsp 4 port 7 -> 0"},
        {VOLUME, 2, "dsp.volume.7", "2", "dsp 5 volume 2 -> 0"},
        {MUTE, 3, "dsp.mute", "3", "dsp 7 mute 3 -> 0"},
        {ECHO, 64, "dsp.echo", "64", "dsp 12 echo 64 -> 0"},
        {ECHO, 0, "dsp.echo", "0", "dsp 12 echo 0 -> 0"},
        {DTMF, 0x8300, "dsp.dtmf", "0x8300", "dsp 3 dtmf 0x8300 -> 0"},
        {DTMF, 0x810b, "dsp.dtmf", "0x8300 0x810b", "dsp 3 dtmf 0x810b -> 0"},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.logged);
        // Marking the end of the log before each request lets the check below insist on exactly
        // one new record.
        long from = devs::mark();
        int err = 0;
        EXPECT_EQ(dsp.ioctl_int(c.request, c.value, &err), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(devs::state_of(c.key), c.kept);
        auto recs = devs::log(from);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].line, c.logged);
    }
    EXPECT_EQ(devs::state_of("dsp.volume.1"), "4") << "each port keeps its own volume";
}

TEST_F(Devices, TheEchoBlockIsAPatternThatMustComeBackAsRead)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    // Sent as zeros, so a block that came back unfilled would be caught by the comparison with
    // zeros below.
    std::string first(1024, '\0');
    ASSERT_EQ(dsp.ioctl(ECHO_READ, &first, &err), 0);
    ASSERT_EQ(first.size(), 1024u) << "the whole block is copied back";
    EXPECT_NE(first, std::string(1024, '\0'));
    EXPECT_EQ(devs::state_of("dsp.echo_back"), "none");

    // A copy goes out because the exchange replaces the string, and first is still needed for the
    // later comparisons.
    std::string back = first;
    ASSERT_EQ(dsp.ioctl(ECHO_WRITE, &back, &err), 0);
    EXPECT_EQ(devs::state_of("dsp.echo_back"), "equal");

    std::string second(1024, '\0');
    ASSERT_EQ(dsp.ioctl(ECHO_READ, &second, &err), 0);
    EXPECT_NE(second, first) << "each read hands out a block of its own";
    // The first block was accepted earlier but no longer counts: what is written back is compared
    // with the block handed out last.
    for (std::string given : {first, std::string(1024, '\0')}) {
        ASSERT_EQ(dsp.ioctl(ECHO_WRITE, &given, &err), 0);
        EXPECT_EQ(devs::state_of("dsp.echo_back"), "differs");
    }
    // A single flipped bit near the end of the block shows that the comparison reaches at least
    // that far and isn't satisfied by a matching start.
    std::string one_off = second;
    one_off[1000] ^= 1;
    ASSERT_EQ(dsp.ioctl(ECHO_WRITE, &one_off, &err), 0);
    EXPECT_EQ(devs::state_of("dsp.echo_back"), "differs");
    EXPECT_EQ(devs::grep("^dsp 28 echo-write equal -> 0$").size(), 1u);
}

TEST_F(Devices, DspGpioLinesTakeEightByteWords)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    // Four words make the eight bytes. The same request with all four zero is refused, as the
    // table of refused requests shows.
    std::string config = words({0, 0, 0x00ff, 0});
    ASSERT_EQ(dsp.ioctl(DSP_GPIO_CONFIG, &config, &err), 0);
    EXPECT_EQ(devs::state_of("dsp.gpio_config"), "1");
    // HEADSET_ENABLE 0x8012: bank 1, bit 2.
    std::string on = words({1, 0x0004, 0x0004, 0});
    ASSERT_EQ(dsp.ioctl(DSP_GPIO, &on, &err), 0);
    EXPECT_EQ(devs::state_of("dsp.gpio.1"), "0x0004");
    // The words are bank, mask, value and a zero. Bank 1 goes from 0x0004 to 0x0005 here, and
    // clearing mask 0x0004 next leaves 0x0001.
    std::string other = words({1, 0x0001, 0x0001, 0});
    ASSERT_EQ(dsp.ioctl(DSP_GPIO, &other, &err), 0);
    std::string off = words({1, 0x0004, 0, 0});
    ASSERT_EQ(dsp.ioctl(DSP_GPIO, &off, &err), 0);
    EXPECT_EQ(devs::state_of("dsp.gpio.1"), "0x0001") << "only the masked bit changes";
    EXPECT_EQ(devs::grep("^dsp 71 gpio bank 1 mask 0x4 value 0x4 -> 0$").size(), 1u);
}

TEST_F(Devices, GpioLinesReadBackAndInputsKeepTheirValue)
{
    dev_client gpio;
    ASSERT_TRUE(gpio.open("/dev/gpio", O_RDWR));
    int err = 0;
    std::string set = gpio_record(23, 1);
    ASSERT_EQ(gpio.ioctl(1, &set, &err), 0);
    // The value byte starts as 0xff, so a read that left it untouched couldn't pass for a line at
    // 0 or 1.
    std::string read = gpio_record(23, 0xff);
    ASSERT_EQ(gpio.ioctl(0, &read, &err), 0);
    ASSERT_EQ(read.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(read[4]), 1) << "the value byte holds the line";
    EXPECT_EQ(read.substr(0, 4), int_bytes(23)) << "the line number stays";

    // Setting the line from the control side makes it an input. A later set through the device
    // still returns 0 and is logged with the word "input", but the line keeps its value.
    ASSERT_EQ(devs::gpio_in(10, 1), 0);
    std::string write_input = gpio_record(10, 0);
    ASSERT_EQ(gpio.ioctl(1, &write_input, &err), 0);
    std::string headset = gpio_record(10, 0xff);
    ASSERT_EQ(gpio.ioctl(0, &headset, &err), 0);
    EXPECT_EQ(static_cast<unsigned char>(headset[4]), 1);
    ASSERT_EQ(devs::gpio_in(10, 0), 0);
    headset = gpio_record(10, 0xff);
    ASSERT_EQ(gpio.ioctl(0, &headset, &err), 0);
    EXPECT_EQ(static_cast<unsigned char>(headset[4]), 0);
    EXPECT_EQ(devs::state_of("gpio.10"), "0 in");
    EXPECT_EQ(devs::state_of("gpio.23"), "1");
    EXPECT_EQ(devs::grep("^gpio 1 set 10 0 input -> 0$").size(), 1u);
    EXPECT_EQ(devs::grep("^gpio 0 read 23 = 1 -> 0$").size(), 1u);
}

TEST_F(Devices, TheLcdTakesPlainValuesAndTwoByteBankWrites)
{
    dev_client lcd;
    ASSERT_TRUE(lcd.open("/dev/glcd", O_WRONLY));
    int err = 0;
    long from = devs::mark();
    ASSERT_EQ(lcd.value(81, 0x7f, &err), 0);
    ASSERT_EQ(lcd.value(82, 1, &err), 0);
    // The length is given explicitly because the second byte is zero and would otherwise end the
    // string.
    EXPECT_EQ(lcd.write(std::string("\x0e\0", 2), &err), 2);
    // Selecting a bank decides where later writes land. Bank 1 must still hold 0e 00 after bank 2
    // has been written.
    ASSERT_EQ(lcd.value(82, 2, &err), 0);
    EXPECT_EQ(lcd.write(std::string("\x08\x05", 2), &err), 2);
    ASSERT_EQ(lcd.value(83, 2, &err), 0);
    EXPECT_EQ(devs::state_of("glcd.bank1"), "0e 00");
    EXPECT_EQ(devs::state_of("glcd.bank2"), "08 05");
    EXPECT_EQ(devs::state_of("glcd.contrast"), "2");
    std::vector<std::string> lines;
    for (const dev_rec &r : devs::log(from))
        lines.push_back(r.line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "glcd 81 select 0x7f -> 0", "glcd 82 bank 1 -> 0",
                         "glcd write bank 1 0e 00 -> 2", "glcd 82 bank 2 -> 0",
                         "glcd write bank 2 08 05 -> 2", "glcd 83 contrast 2 -> 0"}));
}

TEST_F(Devices, RequestsADeviceDoesNotTakeAreRefusedAndLogged)
{
    dev_client dsp, lcd, hook, gpio;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    ASSERT_TRUE(lcd.open("/dev/glcd", O_WRONLY));
    ASSERT_TRUE(hook.open("/dev/hookflash", O_RDONLY));
    ASSERT_TRUE(gpio.open("/dev/gpio", O_RDWR));
    struct bad_case {
        // A pointer, because a copied dev_client would close the shared descriptors when the copy
        // is destroyed.
        dev_client *dev;
        std::uint32_t kind;
        std::uint32_t request;
        std::string arg;
        int err;
        const char *logged;
    };
    // The order matters for the LCD: its write finds no bank only because the request for bank 3
    // before it was refused and selected nothing. The patterns are regular expressions, and those
    // without a closing $ check only how the record begins.
    const bad_case cases[] = {
        {&dsp, DEVICE_IOCTL, 0x4004560D, int_bytes(1), EINVAL,
         "^dsp 0x4004560d unknown -> -1 EINVAL$"},
        {&dsp, DEVICE_IOCTL, TONE, std::string(8, '\0'), EINVAL,
         "^dsp 1 tone length 8 -> -1 EINVAL$"},
        {&dsp, DEVICE_IOCTL, ECHO_READ, int_bytes(0), EINVAL, "^dsp 28 echo-read length 4"},
        {&dsp, DEVICE_IOCTL, DSP_GPIO, int_bytes(0), EINVAL, "^dsp 71 gpio length 4"},
        {&dsp, DEVICE_IOCTL_VALUE, TONE, int_bytes(5), EFAULT,
         "^dsp 1 tone plain value -> -1 EFAULT$"},
        {&dsp, DEVICE_IOCTL, PORT, int_bytes(2), EINVAL, "^dsp 4 port 2 -> -1 EINVAL$"},
        {&dsp, DEVICE_IOCTL, VOLUME, int_bytes(6), EINVAL, "^dsp 5 volume 6 -> -1"},
        {&dsp, DEVICE_IOCTL, DTMF, int_bytes(0x810d), EINVAL, "^dsp 3 dtmf 0x810d -> -1"},
        {&dsp, DEVICE_IOCTL, DSP_GPIO_CONFIG, words({0, 0, 0, 0}), EINVAL, "^dsp 72 gpio-config"},
        {&dsp, DEVICE_WRITE, 0, "x", EINVAL, "^dsp write -> -1 EINVAL$"},
        {&lcd, DEVICE_IOCTL_VALUE, 82, int_bytes(3), EINVAL, "^glcd 82 bank 3 -> -1 EINVAL$"},
        {&lcd, DEVICE_IOCTL_VALUE, 83, int_bytes(4), EINVAL, "^glcd 83 contrast 4 -> -1"},
        {&lcd, DEVICE_IOCTL, 81, int_bytes(0x7f), EINVAL, "^glcd 81 select not a plain value"},
        {&lcd, DEVICE_WRITE, 0, "abc", EINVAL, "^glcd write no bank -> -1 EINVAL$"},
        {&lcd, DEVICE_IOCTL_VALUE, 90, int_bytes(0), EINVAL, "^glcd 90 unknown -> -1 EINVAL$"},
        {&gpio, DEVICE_IOCTL, 1, gpio_record(200, 1), EINVAL, "^gpio 1 set 200 -> -1 EINVAL$"},
        {&gpio, DEVICE_IOCTL, 2, gpio_record(1, 1), EINVAL, "^gpio 2 unknown -> -1 EINVAL$"},
        {&gpio, DEVICE_IOCTL, 1, int_bytes(1), EINVAL, "^gpio 1 set length 4"},
        {&hook, DEVICE_IOCTL, 0, int_bytes(0), EINVAL, "^hookflash 0 unknown -> -1 EINVAL$"},
        {&hook, DEVICE_WRITE, 0, "R", EBADF, "^hookflash write read-only -> -1 EBADF$"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.logged);
        long from = devs::mark();
        // The table is const and call() writes the answer into its argument, so each case sends a
        // copy.
        std::string arg = c.arg;
        int err = 0;
        EXPECT_EQ(c.dev->call(c.kind, c.request, &arg, &err), -1);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(arg.empty()) << "a refused request gives nothing back";
        EXPECT_EQ(devs::grep(c.logged, from).size(), 1u);
    }
    // A "-" stands for a value that was never set, so the refused port 2 left no trace.
    EXPECT_EQ(devs::state_of("dsp.port"), "-");
    EXPECT_EQ(devs::state_of("glcd.bank"), "0");
}

TEST_F(Devices, MalformedRecordsAreAnsweredAndTheStandInGoesOn)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    device_request lying{DEVICE_IOCTL, TONE, 100}; // says 100 bytes, carries 4
    std::string out(reinterpret_cast<const char *>(&lying), sizeof lying);
    out += int_bytes(5);
    std::string too_big(DEVICE_MAX_RECORD + 10, '\0');
    // Three ways to be malformed: a length that doesn't match the bytes carried, a record too
    // short to hold the header, and one above the maximum size. Each must get a bare answer
    // header, or the client would wait for nothing.
    for (const std::string &rec : {out, std::string("ab"), too_big}) {
        ASSERT_GE(::send(dsp.req, rec.data(), rec.size(), MSG_NOSIGNAL), 0);
        std::string in;
        ASSERT_TRUE(recv_within(dsp.req, 2000, &in));
        ASSERT_EQ(in.size(), sizeof(device_answer));
        EXPECT_EQ(reinterpret_cast<const device_answer *>(in.data())->error, EINVAL);
    }
    EXPECT_EQ(devs::grep("^dsp bad record of").size(), 3u);
    // A connection that never opened cannot attach to a session it guessed.
    int stray = seqpacket_connect(phone_path("/dev/vpdspctl"));
    device_request attach{DEVICE_ATTACH, 99, 0};
    ASSERT_EQ(::send(stray, &attach, sizeof attach, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof attach));
    std::string in;
    ASSERT_TRUE(recv_within(stray, 2000, &in));
    EXPECT_EQ(reinterpret_cast<const device_answer *>(in.data())->result, -1);
    ::close(stray);
    int err = 0;
    EXPECT_EQ(dsp.ioctl_int(TONE, 5, &err), 0) << "the session still works";
}

TEST_F(Devices, HookBytesAndReportsGoToEveryReaderOneRecordEach)
{
    dev_client hook1, hook2, dsp;
    ASSERT_TRUE(hook1.open("/dev/hookflash", O_RDONLY));
    ASSERT_TRUE(hook2.open("/dev/hookflash", O_RDONLY));
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    ASSERT_EQ(devs::hook(true), 0);
    // "R" means the handset went up and "Q" that it went down. Both readers must get the byte, so
    // one reader's receive can't use up the other's.
    EXPECT_EQ(hook1.read(), "R");
    EXPECT_EQ(hook2.read(), "R");
    EXPECT_EQ(devs::state_of("hook"), "up");
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_EQ(hook1.read(), "Q");
    EXPECT_EQ(hook2.read(), "Q");
    // Nothing is expected here, so the wait is kept short: the whole timeout is spent every time
    // the test passes.
    EXPECT_EQ(dsp.read(100), "") << "hook bytes go to the hook device only";

    ASSERT_EQ(devs::dsp_report_e6(), 0);
    std::string e6 = dsp.read();
    ASSERT_FALSE(e6.empty());
    EXPECT_EQ(static_cast<unsigned char>(e6[0]), 0xe6);
    ASSERT_EQ(devs::dsp_report_f2(0x1234, 7, 300), 0);
    std::string f2 = dsp.read();
    ASSERT_EQ(f2.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(f2[0]), 0xf2);
    // Joins two bytes, low one first: 300 is sent as 2c 01 and read as 0x2c | 1 << 8. The casts
    // keep a byte of 0x80 or more from being sign-extended into the upper bits.
    auto u16 = [&f2](std::size_t at) {
        return static_cast<unsigned char>(f2[at]) | static_cast<unsigned char>(f2[at + 1]) << 8;
    };
    EXPECT_EQ(u16(6), 0x1234);
    EXPECT_EQ(u16(12), 7);
    EXPECT_EQ(u16(14), 300);
    // The optional fourth number is the report's length in bytes, 15 here against the full 16.
    ASSERT_EQ(devs::dsp_report_f2(1, 2, 3, 15), 0);
    EXPECT_EQ(dsp.read().size(), 15u) << "a short report is cut as asked";
    // Refused for a missing number; the next one is refused for its length of 129.
    EXPECT_NE(devs::ctl("dsp-report f2 1 2"), 0);
    EXPECT_NE(devs::ctl("dsp-report f2 1 2 3 129"), 0);
}

TEST_F(Devices, DtmfKeysEndWithOneReportOutOfBandAndTwoInBandWhenAutomatic)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    ASSERT_EQ(dsp.ioctl_int(DTMF, 0x8305, &err), 0);
    EXPECT_EQ(dsp.read(300), "") << "started for tests with reports on command only";

    ASSERT_EQ(devs::dtmf_reports(true), 0);
    // The high byte picks the way a key is sent: 0x8305 is expected to end with two reports and
    // 0x8105 with one.
    for (auto [word, reports] : {std::pair{0x8305, 2}, {0x8105, 1}}) {
        SCOPED_TRACE(word);
        ASSERT_EQ(dsp.ioctl_int(DTMF, 0x8300, &err), 0);
        EXPECT_EQ(dsp.read(200), "") << "the start word is no tone";
        ASSERT_EQ(dsp.ioctl_int(DTMF, word, &err), 0);
        // Should a report fail to come, read() returns an empty string, whose element 0 is a zero
        // byte, so the check fails cleanly without reading out of bounds.
        for (int i = 0; i < reports; ++i)
            EXPECT_EQ(static_cast<unsigned char>(dsp.read(1000)[0]), 0xe6);
        // Waits once more to catch a report beyond the expected number.
        EXPECT_EQ(dsp.read(250), "");
    }
}

TEST_F(Devices, InjectedFailuresCountDown)
{
    // A failure is set by device, request, count and error. The request is the number shown in the
    // log, or a word such as open or write, and the error is a name or a plain number: "5" comes
    // back as EIO below.
    ASSERT_EQ(devs::fail("dsp", "4", 2, "EIO"), 0);
    ASSERT_EQ(devs::fail("gpio", "open", 1, "ENODEV"), 0);
    ASSERT_EQ(devs::fail("glcd", "write", 1, "5"), 0);
    dev_client dsp, gpio, lcd;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dsp.ioctl_int(PORT, 1, &err), -1);
        EXPECT_EQ(err, EIO);
    }
    EXPECT_EQ(devs::state_of("dsp.port"), "-") << "a failed request changes nothing";
    // The count of two is used up by now, so the same request goes through.
    EXPECT_EQ(dsp.ioctl_int(PORT, 1, &err), 0);
    EXPECT_EQ(dsp.ioctl_int(PORT, 2, &err), -1);
    EXPECT_EQ(err, EINVAL) << "a bad value is refused as such";
    EXPECT_EQ(devs::grep("^dsp 4 port 1 -> -1 EIO$").size(), 2u);

    EXPECT_FALSE(gpio.open("/dev/gpio", O_RDWR, &err));
    EXPECT_EQ(err, ENODEV);
    // The refused open left its request connection in place; closing it first keeps the retry from
    // overwriting, and so losing, that descriptor.
    gpio.close();
    EXPECT_TRUE(gpio.open("/dev/gpio", O_RDWR));

    ASSERT_TRUE(lcd.open("/dev/glcd", O_WRONLY));
    ASSERT_EQ(lcd.value(82, 1, &err), 0);
    EXPECT_EQ(lcd.write(std::string("\x0c\0", 2), &err), -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(lcd.write(std::string("\x0c\0", 2), &err), 2);

    // Five failures are set and then cancelled at once, so the tone request must succeed the first
    // time.
    ASSERT_EQ(devs::fail("dsp", "1", 5, "EBUSY"), 0);
    ASSERT_EQ(devs::fail("dsp", "1", 0, "EBUSY"), 0);
    EXPECT_EQ(dsp.ioctl_int(TONE, 1, &err), 0) << "n 0 ends a failure";
    // In turn: an unknown error name, an unknown device, and a count that isn't a number.
    for (const char *bad : {"fail dsp 4 1 ENOTANERROR", "fail phone 4 1 EIO", "fail dsp 4 x EIO"})
        EXPECT_NE(devs::ctl(bad), 0) << bad;
}

TEST_F(Devices, AnEndedSessionIsSeenOnBothConnections)
{
    dev_client dsp, hook;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    ASSERT_TRUE(hook.open("/dev/hookflash", O_RDONLY));
    EXPECT_EQ(devs::state_of("clients.dsp"), "1");
    std::string why;
    ASSERT_EQ(devs::ctl("drop dsp", nullptr, &why), 0) << why;
    char b;
    // A plain recv returning 0 is the peer's orderly end, which read() would report just like a
    // timeout.
    EXPECT_EQ(::recv(dsp.data, &b, 1, 0), 0) << "the reader sees the end";
    EXPECT_EQ(devs::state_of("clients.dsp"), "0");
    EXPECT_EQ(devs::state_of("clients.hookflash"), "1");
    // A client that goes away: its session ends, the stand-in goes on.
    ::close(hook.data);
    // The request connection stays open, so losing the data connection alone is enough to end the
    // session. The -1 keeps the destructor from closing the same number twice.
    hook.data = -1;
    EXPECT_TRUE(devs::wait("^hookflash close session", 2000));
    EXPECT_EQ(devs::state_of("clients.hookflash"), "0");
    dev_client again;
    EXPECT_TRUE(again.open("/dev/vpdspctl", O_RDWR));
}

TEST_F(Devices, TheLogIsStampedAndWaitedOn)
{
    dev_client dsp;
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    ASSERT_EQ(dsp.ioctl_int(TONE, 9, &err), 0);
    ::usleep(120 * 1000);
    ASSERT_EQ(dsp.ioctl_int(TONE, 0, &err), 0);
    auto tones = devs::grep("^dsp 1 tone ");
    ASSERT_EQ(tones.size(), 2u);
    // A little under the 120 ms slept, to leave room for stamps in whole milliseconds.
    EXPECT_GE(tones[1].ms - tones[0].ms, 110);
    EXPECT_LT(tones[1].ms - tones[0].ms, 1000);
    EXPECT_GT(tones[1].seq, tones[0].seq);

    dev_rec got;
    // Records already in the log count as well, so this returns at once with the earlier tone and
    // doesn't wait for a new one.
    EXPECT_TRUE(devs::wait("tone 9", 100, 0, &got));
    EXPECT_EQ(got.seq, tones[0].seq);
    EXPECT_FALSE(devs::wait("tone 9", 100, tones[0].seq + 1)) << "not from a later record on";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(devs::wait("never logged", 300));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(290));
    // The mark lies past the last record, so a log read from there is empty.
    EXPECT_EQ(devs::log(devs::mark()).size(), 0u);
    std::string why;
    // The unclosed parenthesis makes the pattern invalid, and the reason handed back has to say
    // so.
    EXPECT_NE(devs::ctl("wait ( 100", nullptr, &why), 0);
    EXPECT_NE(why.find("regular expression"), std::string::npos) << why;
    EXPECT_NE(devs::ctl("launch rockets", nullptr, &why), 0);
}

// User and system CPU time of `pid` so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field of /proc/<pid>/stat is the program's name in parentheses, which may itself
    // hold spaces or parentheses, so only the last ')' surely ends it.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping the parenthesis and the space after it makes the first word read field 3, which is
    // why the loop starts there. User time is field 14 and system time field 15.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(Devices, AWaiterThatHangsUpCostsNothing)
{
    // The control socket is a SOCK_STREAM one, so seqpacket_connect can't reach it.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, devices_ctl_path().c_str(), sizeof sa.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The wait would run for five seconds, so it is still pending when the socket is closed 100 ms
    // later.
    const std::string line = "wait never 5000\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    ::usleep(100 * 1000);
    ::close(fd);
    const long before = cpu_ticks(proc_.pid());
    ::usleep(500 * 1000);
    // At the usual 100 ticks a second, a process spinning through the half second would use about
    // 50, well above this limit.
    EXPECT_LT(cpu_ticks(proc_.pid()) - before, 10) << "the stand-in spun on the closed waiter";
    EXPECT_EQ(devs::hook(true), 0);
}

TEST_F(Devices, TheCommandLineRunsControlCommands)
{
    const std::string out = root_.dir() + "/ctl.out";
    // Returns the command's exit code, or -1 if it didn't exit normally. Each run overwrites the
    // output file, error text included, so reading it shows the latest command alone.
    auto run = [&](const std::string &args) {
        const std::string cmd = devices_program() + " ctl " + args + " >" + out + " 2>&1";
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("gpio-in 10 1"), 0);
    EXPECT_EQ(run("state"), 0);
    EXPECT_NE(read_file(out).find("gpio.10 1 in\n"), std::string::npos) << read_file(out);
    EXPECT_EQ(run("hook sideways"), 1);
    EXPECT_NE(read_file(out).find("hook up|down"), std::string::npos) << read_file(out);
}

TEST_F(Devices, TheWatchPaneNamesLampsByTheirKeys)
{
    ASSERT_EQ(setsyscfg("SPK_LED", "5"), 0);
    ASSERT_EQ(setsyscfg("LED1_GPIO", "6"), 0); // mute, lit at 0
    ASSERT_EQ(setsyscfg("F6_LED", "0x10"), 0);
    peer_process watch;
    const std::string out = root_.dir() + "/watch.out";
    std::string why;
    ASSERT_TRUE(watch.start({devices_program(), "--watch"}, out, &why)) << why;
    dev_client gpio, dsp;
    ASSERT_TRUE(gpio.open("/dev/gpio", O_RDWR));
    ASSERT_TRUE(dsp.open("/dev/vpdspctl", O_RDWR));
    int err = 0;
    for (auto [line, v] : {std::pair{5, 1}, {6, 0}, {16, 1}, {16, 1}, {17, 1}}) {
        std::string rec = gpio_record(line, static_cast<std::uint8_t>(v));
        ASSERT_EQ(gpio.ioctl(1, &rec, &err), 0);
    }
    ASSERT_EQ(dsp.ioctl_int(TONE, static_cast<std::int32_t>(0x80000005), &err), 0);
    ASSERT_EQ(dsp.ioctl_int(PORT, 1, &err), 0);
    ASSERT_EQ(devs::hook(true), 0);
    const std::string want[] = {"lamp SPK_LED on", "lamp LED1_GPIO on", "lamp F6_LED on",
                                "lamp gpio 17 on", "tone 0x80000005",   "path speaker",
                                "hook up"};
    // The hook change was the last thing sent, so once it shows, the earlier lines should be there
    // too. The loop gives up after about two seconds.
    for (int i = 0; i < 100 && read_file(out).find("hook up") == std::string::npos; ++i)
        ::usleep(20 * 1000);
    const std::string shown = read_file(out);
    std::size_t at = 0;
    for (const std::string &w : want) {
        SCOPED_TRACE(w);
        // Searching on from the previous match checks the order of the lines as well as their
        // presence.
        std::size_t found = shown.find(w, at);
        ASSERT_NE(found, std::string::npos) << shown;
        at = found;
    }
    EXPECT_EQ(shown.find("F6_LED", shown.find("F6_LED") + 1), std::string::npos)
        << "an unchanged lamp is not shown again";
    watch.stop();
}

} // namespace
