// Caller names from the phonebook server for the running palto: a call on a
// line of a multi-account phone takes its name from that line's book.
#include "palto/runtime/yabo.h"
#include "platform/root/phone_path.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/yabo_record.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Checks caller names through three processes' worth of parts: a real yabo server with two books,
// the running palto, and a vorda_peer in the daemon's place. SetUp() starts and fills the server,
// start() then brings up palto and after it the peer, and incoming() reports a call and returns
// the screen it leads to. Both books hold the number 555 under different names, so the name shown
// tells which book was asked.
class PhonebookServerBlackBox : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        std::string why;
        const std::string sock = phone_path(YABO_SOCKET_PATH);
        ASSERT_TRUE(yabo_.start({PHONE_BUILD_DIR "/bin/yabo", "--db", root_.dir() + "/yabo.db"},
                                root_.dir() + "/yabo.out", &why))
            << why;
        // The server creates its socket some time after its process starts; the calls below need
        // it there.
        ASSERT_TRUE(wait_for_path(sock, 5000));
        // The first pair spells out its type so that the second braced pair can take it.
        for (auto [table, name] : {std::pair{"phonebook1", "Dave"}, {"phonebook2", "Carol"}}) {
            ASSERT_EQ(yabo_create(table, "name,number"), 0);
            const std::string r = yabo_record({name, "555"});
            ASSERT_EQ(yabo_add(table, r.data(), r.size()), 0);
        }
    }
    void TearDown() override
    {
        // palto goes first, so it does not lose its phonebook server while still running.
        palto_.stop();
        yabo_.stop();
    }
    void start(const char *global_pb)
    {
        std::string why;
        palto_process::options opts;
        opts.settings = {{"ENDPOINT_TYPE", "SIP"},
                         {"SIP_WORK_MODE", "MSVR"},
                         {"YABO_ENABLE", "1"},
                         {"GLOBAL_PB", global_pb}};
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        // Made after palto has logged its last start-up step, so the peer meets a palto that is
        // ready for reports.
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
    }
    std::string incoming(const std::string &report)
    {
        // Marked before the report, so the screen of an earlier call cannot match.
        long from = uisrv::mark();
        // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(vorda_->report(report));
        ui_frame got;
        // "-" equals no expected screen, so a timeout shows up as a plain mismatch in the caller.
        if (!uisrv::wait_for_frame(from, "in", 'T', "INCOMING CALL", 3000, &got))
            return "-";
        return got.payload;
    }

    peer_process yabo_;
    palto_process palto_;
    // A pointer because the peer is built in start(), later than the fixture itself.
    std::unique_ptr<vorda_peer> vorda_;
};

TEST_F(PhonebookServerBlackBox, ACallOnLineTwoIsNamedFromItsBook)
{
    ASSERT_NO_FATAL_FAILURE(start("0"));
    EXPECT_EQ(incoming("ci(#2555,)"), "LINE2 INCOMING CALL:\n555 Carol") << palto_.log();
}

// The same call on the same line, but GLOBAL_PB at "1" sends the look-up to phonebook1, hence
// Dave.
TEST_F(PhonebookServerBlackBox, AGlobalBookNamesTheCallersOfEveryLine)
{
    ASSERT_NO_FATAL_FAILURE(start("1"));
    EXPECT_EQ(incoming("ci(#2555,)"), "LINE2 INCOMING CALL:\n555 Dave") << palto_.log();
}

} // namespace
