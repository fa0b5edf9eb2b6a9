// Channels of the phone's UI client against a listening socket in the UI server's place.
#include "palto/runtime/sock_registry.h"
#include "palto/ui/palto.h"
#include "palto/ui/ui_channel.h"
#include "palto/uiclient/ui_client.h"
#include "palto/uiclient/ui_state.h"
#include "platform/root/phone_path.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int handler(void *, const char *, const char *)
{
    return 0;
}
// Two tables with equal contents but different addresses: the tests compare the pointer to see
// which screen's state is in force. The null pair ends each table.
const ui_event_handler idle_table[] = {{"OnIdle", handler}, {nullptr, nullptr}};
const ui_event_handler call_table[] = {{"OnIdle", handler}, {nullptr, nullptr}};

// F_GETFD fails on a closed descriptor and changes nothing on an open one. It tells only that the
// number is in use, not that it is still the same socket.
bool fd_open(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) >= 0;
}

// Each test starts on channel 1 with a live connection, the state "IDLE" and "12" in the key
// buffer. Nothing here accepts a connection: on a Unix stream socket connect succeeds once the
// request is queued, and the backlog of 16 leaves room for the channels a test opens.
class UiChannelTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        std::string path = root_.make_path(UI_SERVER_PATH);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        ASSERT_EQ(0, listen(listener_, 16));
        std::memset(&palto_, 0, sizeof palto_);
        ui_client_init(&palto_.client);
        ASSERT_EQ(0, ui_client_open(&palto_.client));
        // The first connection is opened directly and not through change_channel, so the channel
        // number has to be set by hand to match it.
        palto_.channel = PALTO_CHANNEL1;
        ui_client_load_state(&palto_.client, "IDLE", idle_table, -1);
        std::strcpy(palto_.client.key_buffer, "12");
    }
    void TearDown() override
    {
        ui_client_close3(&palto_.client);
        ui_client_close(&palto_.client);
        unregister_object(&palto_);
        close(listener_);
    }
    // A call's screen on channel 2.
    void enter_call()
    {
        // The call gets its own state name, its own table and an empty key buffer, so that each of
        // them shows whether channel 1's values really came back.
        ASSERT_EQ(0, change_channel(&palto_, PALTO_CHANNEL2));
        ui_client_load_state(&palto_.client, "IN CALLING STATE", call_table, -1);
        palto_.client.key_buffer[0] = '\0';
    }

    int listener_ = -1;
    palto_struct palto_;
};

TEST_F(UiChannelTest, CallScreenOnItsOwnConnectionThenChannelOneComesBack)
{
    int idle_sock = palto_.client.socket;
    enter_call();
    int call_sock = palto_.client.socket;
    EXPECT_NE(idle_sock, call_sock);
    EXPECT_EQ(PALTO_CHANNEL2, palto_.channel);
    // While the call is on, channel 1's connection stays open and is remembered in the saved copy.
    EXPECT_EQ(idle_sock, ui_channel_saved()->socket);

    EXPECT_EQ(0, change_channel(&palto_, PALTO_CHANNEL1));
    EXPECT_EQ(PALTO_CHANNEL1, palto_.channel);
    // The same descriptor returns, along with the state, table and typed keys, so the idle screen
    // goes on where it was. The call's own connection is closed by the switch.
    EXPECT_EQ(idle_sock, palto_.client.socket);
    EXPECT_TRUE(fd_open(idle_sock));
    EXPECT_STREQ("IDLE", palto_.client.state_name);
    EXPECT_EQ(idle_table, palto_.client.state_table);
    EXPECT_STREQ("12", palto_.client.key_buffer);
    EXPECT_FALSE(fd_open(call_sock));
}

TEST_F(UiChannelTest, RestoreKeepsTheLiveOverlayWhichVolumeBarClosedMeanwhile)
{
    // 1 -> 3 -> 2, the bar's time-out closes 3, then -> 1: the saved copy
    // still names the closed overlay descriptor, which a new socket reuses.
    ASSERT_EQ(0, change_channel(&palto_, PALTO_CHANNEL3));
    int overlay = palto_.client.overlay_socket;
    ASSERT_TRUE(fd_open(overlay));
    ASSERT_EQ(0, change_channel(&palto_, PALTO_CHANNEL2));
    EXPECT_EQ(PALTO_CHANNEL2, palto_.channel);
    // Channel 3 is closed while channel 2 is current, so only the overlay goes and the copy saved
    // for channel 1 is not told.
    close_channel(&palto_, PALTO_CHANNEL3);
    EXPECT_EQ(-1, palto_.client.overlay_socket);
    // The system hands out the lowest free descriptor, so this socket takes the overlay's old
    // number. The assertion below makes sure of it, as the rest of the test depends on that reuse.
    int reused = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(overlay, reused);

    EXPECT_EQ(0, change_channel(&palto_, PALTO_CHANNEL1));
    // The restore must keep the live -1 over the saved number. Otherwise the next bar would be
    // written into the unrelated socket.
    EXPECT_EQ(-1, palto_.client.overlay_socket);
    EXPECT_EQ(-1, ui_client_display2(&palto_.client, "bar"));
    char probe;
    EXPECT_EQ(-1, recv(reused, &probe, 1, MSG_DONTWAIT)); // nothing was written to it
    close(reused);
}

TEST_F(UiChannelTest, VolumeBarOverTheIdleScreenLeavesItsConnectionAlone)
{
    int idle_sock = palto_.client.socket;
    ASSERT_EQ(0, change_channel(&palto_, PALTO_CHANNEL3));
    EXPECT_EQ(0, change_channel(&palto_, PALTO_CHANNEL1));
    EXPECT_EQ(PALTO_CHANNEL1, palto_.channel);
    EXPECT_EQ(idle_sock, palto_.client.socket);
    EXPECT_TRUE(fd_open(idle_sock));
    EXPECT_EQ(-1, palto_.client.overlay_socket);
}

TEST_F(UiChannelTest, BarOverACallScreenReturnsToIt)
{
    enter_call();
    int call_sock = palto_.client.socket;
    ASSERT_EQ(0, change_channel(&palto_, PALTO_CHANNEL3));
    close_channel(&palto_, PALTO_CHANNEL3);
    // Closing the bar goes back to the channel it was opened over, here 2 and not 1. Closing the
    // call then leads to the idle screen.
    EXPECT_EQ(PALTO_CHANNEL2, palto_.channel);
    EXPECT_EQ(call_sock, palto_.client.socket);
    close_channel(&palto_, PALTO_CHANNEL2);
    EXPECT_EQ(PALTO_CHANNEL1, palto_.channel);
    EXPECT_STREQ("IDLE", palto_.client.state_name);
}

TEST_F(UiChannelTest, RefusedAndIgnoredRequests)
{
    int idle_sock = palto_.client.socket;
    EXPECT_EQ(-1, change_channel(&palto_, PALTO_CHANNEL1)); // already there
    // Numbers outside 1 to 3 are answered with 0 yet change nothing, so a 0 alone does not prove a
    // switch. The channel and socket are therefore checked too.
    EXPECT_EQ(0, change_channel(&palto_, 0));
    EXPECT_EQ(0, change_channel(&palto_, 4));
    close_channel(&palto_, 1);
    EXPECT_EQ(PALTO_CHANNEL1, palto_.channel);
    EXPECT_EQ(idle_sock, palto_.client.socket);

    // Removing the path stops new connections by name but leaves the existing one intact. A switch
    // that cannot connect must leave channel 1 and its socket as they were.
    unlink(phone_path(UI_SERVER_PATH).c_str()); // the server is gone
    EXPECT_EQ(-1, change_channel(&palto_, PALTO_CHANNEL2));
    EXPECT_EQ(-1, change_channel(&palto_, PALTO_CHANNEL3));
    EXPECT_EQ(PALTO_CHANNEL1, palto_.channel);
    EXPECT_EQ(idle_sock, palto_.client.socket);
}

} // namespace
