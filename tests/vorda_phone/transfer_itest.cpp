// Transfers seen from outside: a SIPp transferor calls the built daemon and
// REFERs it to a target, which the far end (the account's proxy) plays.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

class Transfer : public CallBlackBox {
  protected:
    sipp_process transferor_;

    void TearDown() override
    {
        transferor_.stop();
        CallBlackBox::TearDown();
    }

    // The transferor calls the phone; after `delay_ms` in the call it REFERs
    // it to 3003 at the far end. `phone_ends`: the phone hangs it up, else it
    // hangs up itself `hold_ms` after the NOTIFY.
    bool transferor(bool phone_ends, int delay_ms = 300, int hold_ms = 500)
    {
        std::vector<std::string> extra{"-s",
                                       BB_NUMBER,
                                       "-d",
                                       std::to_string(hold_ms),
                                       "-rtp_echo",
                                       "-mp",
                                       std::to_string(free_port_run(4)),
                                       "-set",
                                       "delay",
                                       std::to_string(delay_ms),
                                       "-set",
                                       "referto",
                                       "<sip:3003@" + far_.address() + ">",
                                       "-set",
                                       "ends",
                                       phone_ends ? "phone" : "self",
                                       "127.0.0.1:" + std::to_string(BB_SIP_PORT)};
        std::string why;
        bool ok =
            transferor_.start(sipp_, peer_dir("transferor"), "bb_transferor", extra, &why, 1, 30s);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Reads reports until one matches `pattern` (as expect_reports).
    ::testing::AssertionResult wait_report(const std::string &pattern, int timeout_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            auto r = ui_->read_report(100);
            if (!r)
                continue;
            seen_.push_back(*r);
            if (report_matches(pattern, *r))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no report \"" << pattern << "\"" << history();
    }

    std::string logs() const
    {
        return peers_log() + "\n--- transferor ---\n" + transferor_.log() +
               read_file(root_.dir() + "/transferor/sipp_messages.log");
    }

    // The phone answers the transferor's call.
    void answer_transferor()
    {
        ASSERT_TRUE(wait_report("rg1")) << logs();
        send("hd");
        ASSERT_TRUE(wait_report("CONNECTED")) << logs();
    }

    // The body as its Content-Length gives it (SIPp's trace adds a line end).
    static std::string body_of(const std::string &message)
    {
        auto at = message.find("\r\n\r\n");
        std::string length = header(message, "Content-Length");
        if (at == std::string::npos || length.empty())
            return "(no body)";
        return message.substr(at + 4, std::stoul(length));
    }
    // The sipfrag of the NOTIFYs the transferor got.
    std::vector<std::string> sipfrags() const
    {
        std::vector<std::string> out;
        for (const auto &m : transferor_.received("NOTIFY"))
            out.push_back(body_of(m.text));
        return out;
    }
};

// The target answers: NOTIFY 200 to the transferor, whom the phone leaves
// 2 s later; the target's call is the line's.
TEST_F(Transfer, TransfereeCallsTheTargetAndLeavesTheTransferor)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(transferor(true));
    answer_transferor();
    ASSERT_EQ(transferor_.wait_exit(10s), std::optional<int>(0)) << logs();
    EXPECT_THAT(transferor_.received("SIP/2.0 202"), ::testing::SizeIs(1));
    EXPECT_THAT(sipfrags(), ElementsAre("SIP/2.0 200 OK\r\n")) << logs();
    auto notify = transferor_.received("NOTIFY");
    auto bye = transferor_.received("BYE");
    ASSERT_EQ(bye.size(), 1u) << logs();
    EXPECT_THAT(header(notify[0].text, "Event"), HasSubstr("refer"));
    EXPECT_THAT(header(notify[0].text, "Subscription-State"), HasSubstr("terminated"));
    // The release waits 2 s after the transfer's end.
    EXPECT_GT(bye[0].time - notify[0].time, 1.7);
    auto invites = far_.received("INVITE");
    ASSERT_EQ(invites.size(), 1u) << logs();
    EXPECT_THAT(invites[0].text, HasSubstr("sip:3003@"));
    // The line is in the target's call: hanging up ends it.
    send("hu");
    ASSERT_EQ(far_done(), std::optional<int>(0)) << logs();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
}

// The target refuses: NOTIFY 480 to the transferor, whose call is the
// line's again and ends when it hangs up.
TEST_F(Transfer, RefusedTargetGivesTheCallBack)
{
    ASSERT_TRUE(registered_phone("bb_refuse", fields({"486"})));
    ASSERT_TRUE(transferor(false));
    answer_transferor();
    ASSERT_EQ(transferor_.wait_exit(10s), std::optional<int>(0)) << logs();
    EXPECT_THAT(sipfrags(), ElementsAre("SIP/2.0 480 Remote Busy\r\n")) << logs();
    // Its own BYE was answered: the call was still the phone's.
    EXPECT_THAT(transferor_.received("BYE"), ::testing::IsEmpty());
    EXPECT_TRUE(wait_report("bz")) << logs();
    EXPECT_EQ(far_done(), std::optional<int>(0)) << logs();
}

} // namespace
