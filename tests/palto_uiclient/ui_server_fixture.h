// A small UI server inside the test: it listens where the client connects,
// reads the frames the client sends and writes raw bytes back, while the
// test drives palto's loop. One client for the whole program, as palto has:
// the speaker-key filter speaks to the first client opened.
#pragma once

#include "palto/runtime/app.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/uiclient/ui_client.h"
#include "palto/uiclient/ui_event.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace ui_test {

inline ui_client g_client;

inline long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

struct seen_event {
    std::string event;
    std::string argument;
    long at;
};
inline std::vector<seen_event> g_events;

inline int record(void *owner, const char *event, const char *argument)
{
    EXPECT_EQ(owner, &g_client);
    g_events.push_back({event, argument != nullptr ? argument : "(null)", now_ms()});
    return 0;
}

// Exactly that one event was seen, or none when `event` is nullptr.
inline void expect_only(const char *event, const std::string &argument)
{
    if (event == nullptr) {
        EXPECT_TRUE(g_events.empty());
        return;
    }
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, event);
    EXPECT_EQ(g_events[0].argument, argument);
}

// Every event the client can emit, recorded.
inline const ui_event_handler g_record_all[] = {
    {"OnKeyPress", record},
    {"OnRedefineKeyPress", record},
    {"OnPoundKeyPress", record},
    {"OnEnterKeyUp", record},
    {"OnESCKeyPress", record},
    {"OnCancelKeyPress", record},
    {"OnMuteKeyPress", record},
    {"OnForwardKeyPress", record},
    {"OnHeadSetKeyPress", record},
    {"OnMenuKeyPress", record},
    {"OnPhonebookKeyPress", record},
    {"OnEnterKeyPress", record},
    {"OnConfKeyPress", record},
    {"OnUpDownKeyPress", record},
    {"OnFlashKeyPress", record},
    {"OnHoldKeyPress", record},
    {"OnRedialKeyPress", record},
    {"OnLRKeyPress", record},
    {"OnMessageKeyPress", record},
    {"OnTransferKeyPress", record},
    {"OnVoiceMailKeyPress", record},
    {"OnSKeyPress", record},
    {"OnHookFlashUp", record},
    {"OnHookFlashDown", record},
    {"OnKeyInBmpShow", record},
    {"OnMenuChoice", record},
    {"OnActiveConn", record},
    {"OnNoActiveConn", record},
    {"OnInput", record},
    {"OnTimedOut", record},
    {nullptr, nullptr},
};

class UiServer : public ::testing::Test {
  protected:
    temp_phone_root root_;
    int listen_ = -1;
    std::vector<int> peers_;

    void SetUp() override
    {
        listen_ = unix_listen(-1, root_.make_path(UI_SERVER_PATH).c_str());
        ASSERT_GE(listen_, 0);
        ui_client_init(&g_client);
        g_events.clear();
    }
    void TearDown() override
    {
        ui_client_close3(&g_client);
        ui_client_close(&g_client);
        for (int fd : peers_)
            close(fd);
        close(listen_);
        pfd_defragment();
    }

    // The connection the client opened last, from the server's side.
    int accept_peer(int wait_ms = 1000)
    {
        if (wait_socket(listen_, POLLIN, wait_ms) <= 0)
            return -1;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            peers_.push_back(fd);
        return fd;
    }
    // Opens the client on the server; the server's end.
    int open_client()
    {
        EXPECT_EQ(ui_client_open(&g_client), 0);
        return accept_peer();
    }
    // What the client has sent, waiting up to `wait_ms` for the first byte
    // and then taking what follows within 20 ms.
    static std::string take(int peer, int wait_ms = 200)
    {
        std::string got;
        char buf[16384];
        int wait = wait_ms;
        while (wait_socket(peer, POLLIN, wait) > 0) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
            wait = 20;
        }
        return got;
    }
    static void put(int peer, const std::string &bytes)
    {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Runs palto's loop until `done` holds or `limit_ms` passed.
    template <typename Pred>
    static void run_until(Pred done, int limit_ms = 1000)
    {
        long end = now_ms() + limit_ms;
        while (!done() && now_ms() < end) {
            int next = _app_schedule();
            long left = end - now_ms();
            int wait = next < 0 || next > 5 ? 5 : next;
            if (left < wait)
                wait = static_cast<int>(left < 0 ? 0 : left);
            poll(nullptr, 0, wait);
        }
    }
    static void run_for(int ms)
    {
        run_until([] { return false; }, ms);
    }
};

// A frame as the server writes it.
inline std::string frame(char type, const std::string &payload)
{
    char head[8];
    snprintf(head, sizeof head, "%c%04zu", type, payload.size());
    return head + payload;
}

} // namespace ui_test
