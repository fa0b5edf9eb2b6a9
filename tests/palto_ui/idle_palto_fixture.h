// The running palto, registered and idle, with the scripted SIP daemon's end
// of line 0: where the black-box cases of the call's extras begin.
#pragma once

#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

class IdlePaltoBlackBox : public PhoneRootTest {
  protected:
    // palto started with `opts`, registered, its idle screen drawn.
    void start_idle(const palto_process::options &opts)
    {
        long from = 0;
        ASSERT_NO_FATAL_FAILURE(start_registering(opts, &from));
        if (IsSkipped())
            return;
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 3000)) << palto_.log();
    }
    // palto started with `opts`, the daemon's peer bound and the registration
    // reported; *from is the UI server's mark just before the report, for the
    // screen that follows it.
    void start_registering(const palto_process::options &opts, long *from)
    {
        using namespace std::chrono_literals;
        REQUIRE_BUILT_PALTO();
        std::string why;
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
        *from = uisrv::mark();
        ASSERT_TRUE(vorda_->report("SVRD0"));
    }

    palto_process palto_;
    std::unique_ptr<vorda_peer> vorda_;
};
