// palto's DSP on the device stand-in, with the tone player beside it: a UI
// record of its own, the DSP made as the audio makes it, and the device's
// reports handed to the DSP as the loop would.
#pragma once

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/device.h"
#include "palto/ui/dsp.h"
#include "palto/ui/palto.h"
#include "tests/support/capture.h"
#include "tests/support/devices.h"
#include "tests/support/phone_root.h"
#include "tests/support/tezo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

// The tone player's client comes with the lamps; until then no DSP is made.
#define REQUIRE_DSP(d)                                                                             \
    if (!(d) && devs::grep("^dsp open").empty())                                                   \
    GTEST_SKIP() << "the tone player's client is not built yet"

class DspDeviceTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(devices_.start(root_.dir() + "/devices.out", &why)) << why;
        ASSERT_TRUE(tezo_.start(root_.dir() + "/tezo.out", &why)) << why;
        std::memset(&palto_, 0, sizeof palto_);
        palto_.hook_fd = palto_.lcd_fd = -1;
        log_ = std::make_unique<fd_capture>();
    }

    void TearDown() override
    {
        release();
        log_.reset();
        tezo_.stop();
        devices_.stop();
    }

    // A DSP of the record set up on the device, or none.
    dsp *make_dsp()
    {
        auto *d = static_cast<dsp *>(std::calloc(1, sizeof(dsp)));
        d->owner = &palto_;
        if (dsp_init(d) < 0) {
            std::free(d);
            return nullptr;
        }
        d->ops = &dsp_ops;
        palto_.dsp = d;
        return d;
    }

    void release()
    {
        dsp *d = palto_.dsp;
        if (d) {
            device_drop(&d->fd, d, dspctl_callback);
            destroy_timer(d->dtmf_mute_timer);
            destroy_timer(d->dtmf_unmute_timer);
            std::free(d->digit_data);
            std::free(d);
        }
        palto_.dsp = nullptr;
        palto_.audio_open = 0;
    }

    // Hands the device's reports to the DSP as they come, until none came
    // for `quiet_ms`; the count handed.
    int pump(int quiet_ms = 200)
    {
        int count = 0;
        dsp *d = palto_.dsp;
        while (d && d->fd >= 0) {
            pollfd p{d->fd, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            dspctl_callback(d, SOCK_EV_READ, d->fd);
            ++count;
        }
        return count;
    }

    // The texts of the stand-in's records from `from` on that match `regex`.
    static std::vector<std::string> texts(const std::string &regex, long from)
    {
        std::vector<std::string> out;
        for (const dev_rec &r : devs::grep(regex, from))
            out.push_back(r.dev + " " + r.text);
        return out;
    }

    std::string log()
    {
        flush_log_msg();
        return log_->text();
    }

    palto_struct palto_;
    devices_process devices_;
    tezo_process tezo_;
    std::unique_ptr<fd_capture> log_;
};
