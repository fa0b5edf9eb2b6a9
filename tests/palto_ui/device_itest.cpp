// The device layer against the device stand-in and against plain files:
// each kind of request with its argument's true length, reads of hook bytes
// and reports, the phone's own calls on /dev/null, and a stand-in that dies.
#include "palto/ui/device.h"
#include "palto/ui/dsp.h"

#include "platform/root/phone_path.h"
#include "tests/support/devices.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Waits for one read of the device; what it gave, "" for nothing.
std::string read_within(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[DSP_REPORT_MAX];
    ssize_t n = device_read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class DeviceLayer : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(devices_.start(root_.dir() + "/devices.out", &why)) << why;
    }
    void TearDown() override
    {
        for (int fd : {dsp_, gpio_, glcd_, hook_})
            if (fd >= 0)
                device_close(fd);
        devices_.stop();
    }

    devices_process devices_;
    int dsp_ = -1, gpio_ = -1, glcd_ = -1, hook_ = -1;
};

TEST_F(DeviceLayer, EveryKindOfRequestRoundTrips)
{
    dsp_ = device_open(VPDSP_PATH, O_RDWR | O_NONBLOCK);
    gpio_ = device_open("/dev/gpio", O_RDWR);
    glcd_ = device_open("/dev/glcd", O_WRONLY);
    ASSERT_GE(dsp_, 0);
    ASSERT_GE(gpio_, 0);
    ASSERT_GE(glcd_, 0);

    std::int32_t v = 1;
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_AFE, &v, sizeof v), 0);
    v = 4;
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_VOLUME, &v, sizeof v), 0);
    EXPECT_EQ(devs::state_of("dsp.volume.1"), "4");

    // Eight bytes: bank 1, bit 2 set.
    unsigned char gpio8[8] = {1, 0, 4, 0, 4, 0, 0, 0};
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_GPIO_CTL, gpio8, sizeof gpio8), 0);
    EXPECT_EQ(devs::state_of("dsp.gpio.1"), "0x0004");

    // The block comes filled and goes back unchanged.
    unsigned char block[DSP_ECFILTER_BLOCK] = {};
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_ECFILTER_READ, block, sizeof block), 0);
    unsigned char zero[DSP_ECFILTER_BLOCK] = {};
    EXPECT_NE(std::memcmp(block, zero, sizeof block), 0);
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_ECFILTER_WRITE, block, sizeof block), 0);
    EXPECT_EQ(devs::state_of("dsp.echo_back"), "equal");

    // A GPIO line set, then read back through the argument.
    std::int32_t set[2] = {23, 1};
    EXPECT_EQ(device_ioctl(gpio_, 1, set, sizeof set), 0);
    std::int32_t get[2] = {23, 0xFF};
    EXPECT_EQ(device_ioctl(gpio_, 0, get, sizeof get), 0);
    EXPECT_EQ(get[1] & 0xFF, 1);

    // The LCD's plain values and a bank write.
    EXPECT_EQ(device_ioctl_value(glcd_, DEVICE_GLCD_CONTRAST, 2), 0);
    EXPECT_EQ(devs::state_of("glcd.contrast"), "2");
    EXPECT_EQ(device_ioctl_value(glcd_, DEVICE_GLCD_SELECT, 0x7F), 0);
    EXPECT_EQ(device_ioctl_value(glcd_, DEVICE_GLCD_BANK, 1), 0);
    const unsigned char bank[2] = {0x0C, 0};
    EXPECT_EQ(device_write(glcd_, bank, sizeof bank), 2);
    EXPECT_EQ(devs::state_of("glcd.bank1"), "0c 00");

    // A request the device does not know comes back as its error.
    EXPECT_EQ(device_ioctl(dsp_, 0x4004560D, &v, sizeof v), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(DeviceLayer, ReadsGiveOneHookByteOrOneReportEach)
{
    hook_ = device_open("/dev/hookflash", O_RDONLY | O_NONBLOCK);
    dsp_ = device_open(VPDSP_PATH, O_RDWR | O_NONBLOCK);
    ASSERT_GE(hook_, 0);
    ASSERT_GE(dsp_, 0);
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_EQ(read_within(hook_, 2000), "R");
    EXPECT_EQ(read_within(hook_, 2000), "Q");
    ASSERT_EQ(devs::dsp_report_e6(), 0);
    ASSERT_EQ(devs::dsp_report_f2(1, 2, 3), 0);
    std::string e6 = read_within(dsp_, 2000);
    ASSERT_FALSE(e6.empty());
    EXPECT_EQ(static_cast<unsigned char>(e6[0]), DSP_REPORT_DTMF_END);
    std::string f2 = read_within(dsp_, 2000);
    ASSERT_EQ(f2.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(f2[0]), DSP_REPORT_RTP);
    EXPECT_EQ(static_cast<unsigned char>(f2[12]), 2);
    // Nothing more waits: a non-blocking read says so.
    char c;
    EXPECT_EQ(device_read(hook_, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(DeviceLayer, OnThePhoneTheCallsGoToTheDeviceItself)
{
    std::string p = root_.make_path(VPDSP_PATH);
    std::filesystem::remove(p);
    std::filesystem::create_symlink("/dev/null", p);
    int fd = device_open(VPDSP_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    std::int32_t v = 1;
    EXPECT_EQ(device_ioctl(fd, VPDSP_TONE, &v, sizeof v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(device_ioctl_value(fd, DEVICE_GLCD_SELECT, 0x7F), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(device_write(fd, "ab", 2), 2);
    char buf[4];
    EXPECT_EQ(device_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(device_close(fd), 0);
    EXPECT_EQ(device_ioctl(fd, VPDSP_TONE, &v, sizeof v), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(device_close(fd), -1);
}

TEST_F(DeviceLayer, AStandInThatDiesFailsRequestsAndLeavesTheLoop)
{
    // The DSP's own callback on a device opened without the tone player.
    dsp d{};
    d.fd = device_open(VPDSP_PATH, O_RDWR | O_NONBLOCK);
    ASSERT_GE(d.fd, 0);
    ASSERT_GE(register_sock(d.fd, POLLIN, &d, dspctl_callback), 0);
    int fd = d.fd;
    devices_.stop();
    std::int32_t v = 1;
    // No SIGPIPE ends this process: the request fails.
    EXPECT_EQ(device_ioctl(fd, VPDSP_TONE, &v, sizeof v), -1);
    EXPECT_EQ(device_write(fd, "x", 1), -1);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    dspctl_callback(&d, SOCK_EV_READ, fd);
    EXPECT_EQ(d.fd, -1);
    EXPECT_EQ(find_registered_sock(fd, &d, dspctl_callback), -1);
    EXPECT_EQ(device_ioctl(d.fd, VPDSP_TONE, &v, sizeof v), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceLayer, AnArgumentLongerThanARecordIsRefused)
{
    dsp_ = device_open(VPDSP_PATH, O_RDWR);
    ASSERT_GE(dsp_, 0);
    static unsigned char big[DSP_ECFILTER_BLOCK + 1];
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_ECFILTER_WRITE, big, sizeof big), -1);
    EXPECT_EQ(errno, EINVAL);
    std::int32_t v = 2;
    EXPECT_EQ(device_ioctl(dsp_, VPDSP_VOLUME, &v, sizeof v), 0);
}

} // namespace
