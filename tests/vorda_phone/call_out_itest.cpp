// The phone's outgoing calls seen from outside: the line driven by text on
// its UI socket, SIPp answering, refusing, challenging or redirecting, mgw
// carrying the audio. Each row checks the reports in order and nothing
// between them, and the requests the far end got.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// The pending-call report of a line without pending calls.
const std::vector<std::string> NO_PENDING = {"SCRI", "LED:OFF"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An outgoing call record of a call that was answered.
std::string cdr_out(const std::string &number)
{
    return "re:CDR O " + number + " \"\" [0-9]{10} [0-9]+";
}

class CallOut : public CallBlackBox {
  protected:
    // Off hook and dial `number`: the dial tone, then the number shown.
    ::testing::AssertionResult dial(const std::string &number)
    {
        send("hd");
        if (auto r = expect_reports({"dial", "dl"}); !r)
            return r;
        send(number);
        return expect_reports({"ss", "display CONNECTING " + number});
    }
};

TEST_F(CallOut, AnsweredCallConnectsCarriesTheToneAndEndsWithByeAndRecord)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    ASSERT_TRUE(expect_reports(std::vector<std::string>{"ss", "callstate 2002,,0"} + NO_PENDING +
                               std::vector<std::string>{"CONNECTED"}))
        << peers_log();
    std::this_thread::sleep_for(1500ms); // audio both ways
    send("hu");
    ASSERT_TRUE(expect_reports(std::vector<std::string>{"idle"} + NO_PENDING +
                               std::vector<std::string>{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
    EXPECT_TRUE(expect_quiet(500));
    expect_tone_echoed();
}

} // namespace
