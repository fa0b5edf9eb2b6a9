// Time budget helpers of the gateway probe and its argument checks.
#include "palto/runtime/gateway_probe.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <sys/un.h>

namespace {

// Runs the time and timeout helpers over fixed inputs, then hands the two gateway address
// functions arguments they must refuse. The timeout and echo cases steer the code through
// environment variables, which belong to the whole process, so each test that sets one unsets it
// before it ends.
TEST(GatewayProbe, TimevalSubNeverGoesBelowZero)
{
    const struct {
        timeval a, b, r;
    } cases[] = {
        {{3, 500000}, {1, 700000}, {1, 800000}},
        {{1, 0}, {1, 0}, {0, 0}},
        {{1, 0}, {2, 0}, {0, 0}},
        {{0, 100}, {0, 200}, {0, 0}},
    };
    for (const auto &c : cases) {
        // The subtraction works in place, so each row uses a copy. The first row needs a borrow:
        // 500000 - 700000 + 1000000 = 800000 microseconds, and 3 - 1 - 1 = 1 second.
        timeval t = c.a;
        timeval_sub(&t, &c.b);
        EXPECT_EQ(t.tv_sec, c.r.tv_sec);
        EXPECT_EQ(t.tv_usec, c.r.tv_usec);
    }
}

TEST(GatewayProbe, TimevalDiv)
{
    timeval t{3, 0};
    timeval_div(&t, 2);
    EXPECT_EQ(t.tv_sec, 1);
    EXPECT_EQ(t.tv_usec, 500000);
    // A divisor of 0 must leave the 1.5 s as they are; the division by 3 that follows confirms it
    // by giving 0.5 s.
    timeval_div(&t, 0);
    EXPECT_EQ(t.tv_sec, 1);
    timeval_div(&t, 3);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_usec, 500000);
}

TEST(GatewayProbe, TimeoutSettingIsCutToAPositiveRange)
{
    const struct {
        const char *value; // nullptr: unset
        int ms;
    } cases[] = {
        {nullptr, GATE_TIMEOUT_DEFAULT_MS},
        {"500", 500},
        {"1", 1},
        {"0", GATE_TIMEOUT_DEFAULT_MS},
        {"-3", GATE_TIMEOUT_DEFAULT_MS},
        {"-99999999999999999999", GATE_TIMEOUT_DEFAULT_MS},
        {"abc", GATE_TIMEOUT_DEFAULT_MS},
        {"12x", GATE_TIMEOUT_DEFAULT_MS},
        {"", GATE_TIMEOUT_DEFAULT_MS},
        {"60001", GATE_TIMEOUT_MAX_MS},
        {"99999999999999999999", GATE_TIMEOUT_MAX_MS},
    };
    for (const auto &c : cases) {
        if (c.value != nullptr)
            setenv("GATE_TIMEOUT", c.value, 1);
        else
            unsetenv("GATE_TIMEOUT");
        // The 20-digit values do not fit a long, yet must still land on the side their sign points
        // to.
        EXPECT_EQ(gate_timeout_ms(), c.ms) << (c.value ? c.value : "unset");
    }
    unsetenv("GATE_TIMEOUT");
}

TEST(GatewayProbe, ArgumentsAreChecked)
{
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    fd_capture err;
    // This call is wrong twice, by its family and by a length of 8 where sockaddr_in has 16; the
    // trace call has only the wrong family.
    EXPECT_EQ(echo_gateway_addr(reinterpret_cast<sockaddr *>(&u), 8), nullptr);
    EXPECT_EQ(trace_gateway_addr(reinterpret_cast<sockaddr *>(&u)), nullptr);
    std::string log = err.text();
    EXPECT_NE(log.find("  FAILED: echo_gateway_addr(): gateway_probe.cpp: "), std::string::npos);
    EXPECT_NE(log.find("  FAILED: trace_gateway_addr(): gateway_probe.cpp: "), std::string::npos);

    // A host name instead of a dotted address: the call now fails on the setting, although family
    // and length are right.
    setenv("ECHOSVR_ADDR", "echo.example", 1);
    fd_capture err2;
    sockaddr_in d{};
    d.sin_family = AF_INET;
    EXPECT_EQ(echo_gateway_addr(reinterpret_cast<sockaddr *>(&d), sizeof d), nullptr);
    EXPECT_NE(err2.text().find("echo server address is not correct."), std::string::npos);
    unsetenv("ECHOSVR_ADDR");
}

} // namespace
