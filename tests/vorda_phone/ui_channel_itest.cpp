// The built daemon's UI channel with the test bound to the line's UI socket:
// the greeting and the registration reports arrive there, and "MSG"/"NTF"
// from the UI reach a SIPp registrar as MESSAGE and NOTIFY, while the same
// commands from another socket reach nobody.
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/support/ui_peer.h"
#include "tests/support/vorda_process.h"

#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string body_of(const std::string &message)
{
    auto at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

// A socket file where the line looks for its media gateway: the line is
// made, its gateway connection fails and is retried.
int gateway_placeholder(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class UiChannelDaemon : public PhoneRootTest {};

TEST_F(UiChannelDaemon, MessageAndNotifyFromTheUiOnlyReachTheServer)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    sipp_process server;
    std::string why;
    ASSERT_TRUE(
        server.start(sipp, root_.dir(), "ui_message", {}, &why, 1, std::chrono::seconds(30)))
        << why;
    ui_peer ui(0);
    ASSERT_TRUE(ui.ok());
    std::string mg = root_.make_path("/tmp/mg0");
    int gateway = gateway_placeholder(mg);
    ASSERT_GE(gateway, 0);

    vorda_process phone(program);
    ASSERT_TRUE(phone.start({"-s", server.address(), "-u", "1001", "-l", "1001", "-p", "pw", "-e",
                             "3600", "--lport", std::to_string(free_port(SOCK_DGRAM))},
                            &why))
        << why;
    EXPECT_EQ(ui.read(5000), std::optional<std::string>("RSIP")) << phone.log();
    std::vector<std::string> before;
    bool registered = false;
    for (int i = 0; i < 20 && !registered; ++i) {
        auto r = ui.read_report(1000);
        if (r && r->rfind("SVRD", 0) == 0)
            registered = true;
        else if (r)
            before.push_back(*r);
    }
    ASSERT_TRUE(registered) << phone.log();

    // The same commands from a socket that is not the line's UI.
    std::string other_path = root_.make_path("/tmp/.other0");
    int other = gateway_placeholder(other_path);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, ui.daemon_path().c_str(), sizeof to.sun_path - 1);
    for (const char *forged : {"MSG 2002\nforged", "NTF 2002 forged"})
        sendto(other, forged, std::strlen(forged), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(phone.wait_for_log("dropped", std::chrono::seconds(3), 2)) << phone.log();

    ASSERT_TRUE(ui.send("MSG 2002\nhello there"));
    ASSERT_TRUE(ui.send("NTF 2002 id77"));
    ASSERT_EQ(server.wait_exit(std::chrono::seconds(10)), std::optional<int>(0))
        << server.log() << phone.log();
    auto messages = server.received("MESSAGE");
    auto notifies = server.received("NOTIFY");
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(messages[0].text.rfind("MESSAGE sip:2002@", 0), 0u) << messages[0].text;
    EXPECT_NE(messages[0].text.find("Content-Length:    11"), std::string::npos)
        << messages[0].text;
    EXPECT_EQ(body_of(messages[0].text).substr(0, 11), "hello there");
    EXPECT_NE(body_of(notifies[0].text).find("Message-ID: id77"), std::string::npos)
        << notifies[0].text;
    phone.stop();
    close(other);
    close(gateway);
}
