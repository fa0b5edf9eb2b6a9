// A line of an application record whose UI channel is open towards a test
// UI socket under a platform root of its own.
#pragma once

#include "tests/support/phone_root.h"
#include "tests/support/ui_peer.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include "platform/root/phone_path.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

class UiLineTest : public ::testing::Test {
  protected:
    temp_phone_root root_;
    app a_{};
    line l_{};
    std::unique_ptr<ui_peer> ui_;

    void SetUp() override
    {
        options_set_defaults();
        a_.name = "app";
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ASSERT_EQ(line_init(&l_, nullptr), 0);
        l_.parent = &a_;
        ui_ = std::make_unique<ui_peer>(0);
        ASSERT_TRUE(ui_->ok());
        l_.ui_path = ui_->path();
        l_.ui_cli_path = phone_path("/tmp/.palto_cli0");
    }
    void TearDown() override
    {
        for (klist_item *n = a_.sockets.head; n; n = n->next)
            if (int fd = klist_element<ksock>(n)->fd; fd > STDERR_FILENO)
                close(fd);
        klist_destroy(&a_.sockets);
        line_destroy(&l_);
        options_set_defaults();
    }

    // Opens the channel and takes the greeting, if any.
    void connect(bool greeting = true)
    {
        ASSERT_EQ(line_connect_ui(&l_, &a_.sockets), 0);
        if (greeting && gi_old_ui != 1) {
            ASSERT_TRUE(ui_->read(1000));
        }
    }
    // Sends what is queued.
    void flush()
    {
        for (ksock *ks = ksock_find(&a_.sockets, l_.ui_fd); ks && ks->send_bufs.count > 0;
             ks = ksock_find(&a_.sockets, l_.ui_fd))
            ksock_run(&a_.sockets, 0);
    }
    // Sends what is queued, then every report that arrived.
    std::vector<std::string> reports()
    {
        flush();
        return ui_->drain(10);
    }
};
