// Operation modes 4 and 5 seen from outside: the daemon runs with --mode,
// the test plays palto, SIPp the far end.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class LineModes : public CallBlackBox {};

// Mode 4: "hf" in a call is the far end's hook flash, an INFO with its
// type and body; the call goes on until the far end hangs up.
TEST_F(LineModes, Mode4HookFlashGoesToTheFarEnd)
{
    store({{"SIP_P2P_ENABLE", "1"}});
    ASSERT_TRUE(start_phone({"--mode", "4"}) && expect_reports({"SVRD2"}, 5000));
    auto args = caller_args(BB_NUMBER, 1000);
    args.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
    std::string why;
    ASSERT_TRUE(
        far_.start(sipp_, peer_dir("far"), "bb_in_flash", args, &why, 1, std::chrono::seconds(20)))
        << why;
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"})) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports(reports{"ss", "CONNECTED", "callstate 2002,Ann,0"} + NO_PENDING))
        << peers_log();
    send("hf");
    ASSERT_TRUE(
        expect_reports({"bz", "display CALL END", "re:CDR I 2002 \"Ann\" [0-9]+ [0-9]+"}, 5000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    std::string info;
    for (const auto &m : far_.messages())
        if (m.received && m.text.starts_with("INFO "))
            info = m.text;
    EXPECT_EQ(header(info, "Content-Type"), "application/broadsoft") << info;
    EXPECT_NE(info.find("\r\n\r\nevent flashhook\r\n"), std::string::npos) << info;
}

// Mode 5, the number's account not registered (with several servers, the
// ninth): the number is not called; the line says why and stays in DIAL,
// so that the next number is taken the same way.
TEST_F(LineModes, Mode5DialUnregisteredIsRefused)
{
    ASSERT_TRUE(start_registrar());
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone({"--mode", "5", "--mul-svr"}));
    ASSERT_TRUE(expect_reports({"RSIP0", "SVRD0", "SVRD0"}, 10000)) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports({"dial", "dl"})) << peers_log();
    for (const char *number : {"#9300", "#9301"}) {
        SCOPED_TRACE(number);
        send(number);
        ASSERT_TRUE(expect_reports({"ss", "display NOT REGISTERED", "bz"})) << peers_log();
    }
    EXPECT_TRUE(expect_quiet(300));
}

} // namespace
