// Media-gateway report lines into the call's QoS record: the fields of
// "rtpstat", the loss, the thresholds and what a reset clears.
#include "palto/ui/mg_info.h"

#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Feeds report lines straight to process_mg_info, without a socket, and reads the outcome from the
// record inside palto_struct. Each report overwrites the fields of the one before, while the
// report count, worst loss, loss sum and alarms build up until reset_qos. The numbers expected
// within a test therefore depend on the lines sent earlier in it.
class QosReports : public PhoneRootTest {
  protected:
    std::unique_ptr<palto_struct> palto_ = std::make_unique<palto_struct>();
    qos_record &q() { return palto_->qos; }
    void report(const std::string &line) { process_mg_info(palto_.get(), line.c_str()); }
};

TEST(QosLoss, IsAPercentOfTheExpectedAndNeverNegative)
{
    // The percentage is rounded down: 1 lost of 3 gives 33. In the large case 3000000000 x 100 is
    // 300000000000, far beyond 32 bits.
    struct {
        unsigned expected, received, loss;
    } cases[] = {
        {200, 190, 5},
        {3, 2, 33},
        {200, 201, 0}, // a duplicate packet: no wrap to millions of percent
        {200, 200, 0},
        {0, 0, 0},
        {0, 5, 0},
        {4000000000u, 1000000000u, 75}, // (lost x 100) needs more than 32 bits
        {4294967295u, 0, 100},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qos_loss_percent(c.expected, c.received), c.loss)
            << c.expected << "/" << c.received;
}

TEST_F(QosReports, AReportFillsTheRecordFieldByField)
{
    // "x" stands where value2 belongs, so value2 and all fields after it are 0, yet the line still
    // counts as a report.
    report("  rtpstat gw0 1 x 200 190 7 6 7 8 0A01A8C0  ");
    EXPECT_STREQ(q().source, "gw0");
    EXPECT_STREQ(q().remote_addr, "0.0.0.0");
    EXPECT_EQ(q().value1, 1);
    EXPECT_EQ(q().value2, 0) << "a field that is no number ends the report";
    EXPECT_EQ(q().expected_interval, 0u);
    EXPECT_EQ(q().reports, 1);

    // The keyword matches in capitals too, and a negative number is a valid field.
    report("RTPSTAT gw1 1 -2 200 190 7 6 7 8 0A01A8C0");
    EXPECT_STREQ(q().source, "gw1");
    EXPECT_STREQ(q().remote_addr, "192.168.1.10");
    EXPECT_EQ(q().value2, -2);
    EXPECT_EQ(q().expected_interval, 200u);
    EXPECT_EQ(q().received, 190u);
    EXPECT_EQ(q().jitter, 7u);
    EXPECT_EQ(q().value6, 6);
    EXPECT_EQ(q().value8, 8);
    EXPECT_EQ(q().reports, 2);
    EXPECT_EQ(q().worst_loss, 5u);
    // The first report expected nothing and added 0, so the sum is just this report's 5.
    EXPECT_EQ(q().loss_sum, 5u);
    EXPECT_EQ(q().threshold_exceeded, 0) << "no thresholds set";

    // A short line: what it lacks is 0 for this report, not the last one's.
    report("rtpstat gw2 1 2 300");
    EXPECT_EQ(q().expected_interval, 300u);
    EXPECT_EQ(q().received, 0u);
    EXPECT_EQ(q().jitter, 0u);
    EXPECT_STREQ(q().remote_addr, "0.0.0.0");
    // 300 expected and none received is a loss of 100, which takes the sum from 5 to 105.
    EXPECT_EQ(q().worst_loss, 100u);
    EXPECT_EQ(q().loss_sum, 105u);
    // The bare keyword is still a report, with an empty source.
    report("rtpstat");
    EXPECT_STREQ(q().source, "");
    EXPECT_EQ(q().reports, 4);

    // The word is cut to its room.
    const std::string word(40, 'w');
    report("rtpstat " + word + " 1");
    // One byte of the field is kept for the terminating null.
    EXPECT_EQ(std::string(q().source), word.substr(0, QOS_TEXT_LEN - 1));

    // Other lines change nothing.
    for (const char *other : {"", "   ", "rtpsta 1 2 3", "hello", "start"})
        report(other);
    EXPECT_EQ(q().reports, 5);
}

TEST_F(QosReports, ThresholdsSetTheFlagAndCountTheirAlarms)
{
    ASSERT_EQ(setsyscfg("PACKET_LOSS_THRE", "4"), 0);
    ASSERT_EQ(setsyscfg("JITTER_THRE", "20"), 0);
    // 4 lost of 200 is 2 percent, below the limit, while the jitter of 20 equals its limit
    // exactly.
    report("rtpstat gw 0 0 200 196 20 0 0 0 1");
    EXPECT_EQ(q().threshold_exceeded, 0) << "loss 2, jitter 20: at the thresholds is not past them";
    EXPECT_EQ(palto_->qos_log, 0);
    // Loss 5 is over 4 but jitter 10 is under 20, so one alarm counter moves and the other does
    // not.
    report("rtpstat gw 0 0 200 190 10 0 0 0 1");
    EXPECT_EQ(q().threshold_exceeded, 1);
    EXPECT_EQ(palto_->qos_log, 1) << "the clearing of the call uploads";
    EXPECT_EQ(q().loss_alarms, 1);
    EXPECT_EQ(q().jitter_alarms, 0);
    report("rtpstat gw 0 0 200 210 21 0 0 0 1");
    EXPECT_EQ(q().loss_alarms, 1) << "more received than expected is no loss";
    EXPECT_EQ(q().jitter_alarms, 1);

    // An empty threshold is none.
    reset_qos(palto_.get());
    ASSERT_EQ(setsyscfg("PACKET_LOSS_THRE", ""), 0);
    ASSERT_EQ(setsyscfg("JITTER_THRE", ""), 0);
    // Loss 100 and jitter 999 would both raise an alarm if an empty setting were read as a limit
    // of 0.
    report("rtpstat gw 0 0 200 0 999 0 0 0 1");
    EXPECT_EQ(q().threshold_exceeded, 0);
    // The loss is measured even when no limit is set.
    EXPECT_EQ(q().worst_loss, 100u);

    reset_qos(palto_.get());
    EXPECT_EQ(q().reports, 0);
    EXPECT_EQ(q().worst_loss, 0u);
    EXPECT_EQ(q().loss_sum, 0u);
    EXPECT_STREQ(q().source, "");
    EXPECT_STREQ(q().remote_addr, "");
}

} // namespace
