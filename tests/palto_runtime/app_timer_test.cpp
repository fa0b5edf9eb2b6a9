// Named timers: counts, repeats, re-arming from callbacks, order and time-outs.
#include "palto/runtime/app_timer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <vector>

namespace {

// Checks named timers by calling timer_check_timeout by hand, which runs what is due and returns
// the milliseconds to the next expiry, or -1 when nothing is armed. Callbacks receive a recorder,
// and the tests judge behaviour from the times and ids it gathered. The timers are process-wide,
// so the fixture destroys those it made after each test, or a leftover would disturb the next one.
// The last two tests leave the fixture aside: one checks the timeval arithmetic, the other the
// interval timer, which calls back while the test merely sleeps.
long now_ms()
{
    struct timeval tv;
    timer_clock(&tv);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

// Runs the timers as the loop would until `done` holds or `limit_ms` passes.
template <typename Pred>
void run_until(Pred done, int limit_ms = 2000)
{
    long end = now_ms() + limit_ms;
    while (!done() && now_ms() < end) {
        // The check itself runs callbacks, so `done` can turn true inside it; it is asked again
        // before sleeping.
        int wait = timer_check_timeout();
        if (done())
            break;
        long left = end - now_ms();
        ::poll(nullptr, 0, wait < 0 || wait > left ? static_cast<int>(left) : wait);
    }
}

struct recorder {
    std::vector<long> at; // when each run began
    std::vector<int> order;
    int id = 0;
    // The timer a callback acts on: its own in most callbacks, a different one in arm_other.
    app_timer *self = nullptr;
    // Lets several recorders append to one sequence; null when the order does not matter.
    std::vector<int> *shared = nullptr;
};

int record(void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    r->at.push_back(now_ms());
    if (r->shared)
        r->shared->push_back(r->id);
    return 0;
}

struct timer_fixture : ::testing::Test {
    recorder rec;
    std::vector<app_timer *> made;
    // Takes the callback before its argument, the reverse of _create_timer. The fixture destroys
    // whatever is made here, so a timer that destroys itself must not come from this method.
    app_timer *make(int ms, app_timer_callback cb, void *arg)
    {
        app_timer *t = _create_timer(ms, arg, cb, "test");
        made.push_back(t);
        return t;
    }
    ~timer_fixture() override
    {
        for (auto *t : made)
            destroy_timer(t);
    }
};

using AppTimer = timer_fixture;

TEST_F(AppTimer, NothingArmedGivesMinusOne)
{
    EXPECT_EQ(timer_check_timeout(), -1);
    app_timer *t = make(10, record, &rec);
    // Made but never started counts as not armed, so there is nothing to stop.
    EXPECT_EQ(stop_timer(t), -1);
    EXPECT_EQ(timer_check_timeout(), -1);
}

// A timer that could not be made reaches its users as null: refused, not followed.
TEST_F(AppTimer, NullTimerIsRefused)
{
    EXPECT_EQ(start_timer(nullptr, 1), -1);
    EXPECT_EQ(stop_timer(nullptr), -1);
    EXPECT_EQ(timer_check_timeout(), -1);
}

TEST_F(AppTimer, CountOfOneFiresOnceThenIsIdle)
{
    app_timer *t = make(5, record, &rec);
    long started = now_ms();
    ASSERT_EQ(start_timer(t, 1), 0);
    // Part of the 5 ms may already be gone, so any wait from 0 to 5 is right.
    int wait = timer_check_timeout();
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 5);
    run_until([&] { return rec.at.size() == 1; });
    ASSERT_EQ(rec.at.size(), 1u);
    EXPECT_GE(rec.at[0] - started, 4);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(stop_timer(t), -1);
}

TEST_F(AppTimer, CountFiresThatManyTimesOneIntervalApart)
{
    const int counts[] = {2, 3};
    for (int count : counts) {
        // Dies at the end of each pass while its timer lives on in `made`, so the timer must have
        // used up its count by then.
        recorder r;
        app_timer *t = make(15, record, &r);
        ASSERT_EQ(start_timer(t, count), 0);
        // The predicate fires the runs itself: with a count of 2 they come at about 15 and 30 ms,
        // and then the check gives -1.
        run_until([&] { return timer_check_timeout() == -1; });
        ASSERT_EQ(r.at.size(), static_cast<std::size_t>(count));
        for (std::size_t i = 1; i < r.at.size(); ++i)
            EXPECT_GE(r.at[i] - r.at[i - 1], 14) << "run " << i;
    }
}

TEST_F(AppTimer, LateRepeatIsReArmedFromWhenItWasFoundDue)
{
    app_timer *t = make(20, record, &rec);
    ASSERT_EQ(start_timer(t, -1), 0);
    ::poll(nullptr, 0, 70); // three intervals late
    // Expiries at 20, 40 and 60 ms have passed, yet one run is made and the next is due 20 ms from
    // now. Counting on from the first expiry would give 40 ms, already past, and a wait near 0.
    EXPECT_GE(timer_check_timeout(), 15);
    EXPECT_EQ(rec.at.size(), 1u);
    // The missed expiries are not caught up.
    EXPECT_GT(timer_check_timeout(), 0);
    EXPECT_EQ(rec.at.size(), 1u);
}

TEST_F(AppTimer, RestartDropsTheOldExpiry)
{
    app_timer *t = make(60, record, &rec);
    ASSERT_EQ(start_timer(t, 1), 0);
    ::poll(nullptr, 0, 30);
    long restarted = now_ms();
    ASSERT_EQ(start_timer(t, 1), 0);
    run_until([&] { return !rec.at.empty(); });
    ASSERT_EQ(rec.at.size(), 1u);
    // The first start would expire 60 ms after it, only 30 ms after the restart; a gap of 59 or
    // more shows that the new expiry was used.
    EXPECT_GE(rec.at[0] - restarted, 59);
    EXPECT_EQ(timer_check_timeout(), -1);
}

int restart_once(void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    record(arg);
    // Only the first run restarts the timer, so the second is the last. record must come first for
    // the size to be 1 here.
    if (r->at.size() == 1)
        start_timer(r->self, 1);
    return 0;
}

TEST_F(AppTimer, CallbackRestartReplacesTheRepeat)
{
    app_timer *t = make(5, restart_once, &rec);
    rec.self = t;
    ASSERT_EQ(start_timer(t, -1), 0);
    // If the endless repeat outlived the restart, the check would never give -1 and runs would
    // pile up until the 500 ms limit.
    run_until([&] { return timer_check_timeout() == -1; }, 500);
    EXPECT_EQ(rec.at.size(), 2u);
}

int stop_self(void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    record(arg);
    // A repeating timer still counts as armed during its own callback, hence 0 and not -1.
    EXPECT_EQ(stop_timer(r->self), 0);
    return 0;
}

int destroy_self(void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    record(arg);
    destroy_timer(r->self);
    return 0;
}

TEST_F(AppTimer, CallbackMayStopOrDestroyItsRepeatingTimer)
{
    app_timer *t = make(0, stop_self, &rec);
    rec.self = t;
    ASSERT_EQ(start_timer(t, -1), 0);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(rec.at.size(), 1u);

    recorder r2;
    // Made without the fixture's make, since the callback destroys it and the fixture would
    // destroy it again.
    r2.self = _create_timer(0, &r2, destroy_self, "doomed");
    ASSERT_EQ(start_timer(r2.self, -1), 0);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(r2.at.size(), 1u);
}

TEST_F(AppTimer, ZeroIntervalRepeatFiresOncePerCheck)
{
    app_timer *t = make(0, record, &rec);
    // A count of 0 repeats without end, as -1 does.
    ASSERT_EQ(start_timer(t, 0), 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(timer_check_timeout(), 0);
        EXPECT_EQ(rec.at.size(), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(stop_timer(t), 0);
    EXPECT_EQ(timer_check_timeout(), -1);
}

TEST_F(AppTimer, EqualExpiriesFireInArmingOrder)
{
    std::vector<int> order;
    recorder r[3];
    struct timeval when;
    timer_clock(&when);
    // Armed as 2, 0, 1 for one shared moment, so neither the expiry nor the id can explain the
    // order seen.
    for (int i : {2, 0, 1}) {
        r[i].id = i;
        r[i].shared = &order;
        ASSERT_EQ(set_timeout(make(0, record, &r[i]), &when), 0);
    }
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

int arm_other(void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    record(arg);
    start_timer(r->self, 1);
    return 0;
}

TEST_F(AppTimer, TimerArmedDuringARunWaitsForTheNextCheck)
{
    recorder other;
    app_timer *t2 = make(0, record, &other);
    rec.self = t2;
    app_timer *t1 = make(0, arm_other, &rec);
    ASSERT_EQ(start_timer(t1, 1), 0);
    // The other timer is due as soon as it is armed, so the wait is 0, but its run is left to the
    // next check.
    EXPECT_EQ(timer_check_timeout(), 0);
    EXPECT_EQ(rec.at.size(), 1u);
    EXPECT_TRUE(other.at.empty());
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(other.at.size(), 1u);
}

TEST_F(AppTimer, TimeoutIsTheTimeToTheFirstExpiry)
{
    // The later expiry is armed first, so the wait cannot simply come from the timer armed first.
    ASSERT_EQ(start_timer(make(500, record, &rec), 1), 0);
    ASSERT_EQ(start_timer(make(100, record, &rec), 1), 0);
    int wait = timer_check_timeout();
    EXPECT_GT(wait, 80);
    EXPECT_LE(wait, 100);
}

TEST_F(AppTimer, FarExpiryStillGivesAPositiveWait)
{
    struct timeval when;
    timer_clock(&when);
    // Thirty days are 2,592,000,000 ms, more than a 32-bit int holds; a wait that wrapped negative
    // would look like nothing armed.
    when.tv_sec += 30L * 24 * 3600;
    ASSERT_EQ(set_timeout(make(0, record, &rec), &when), 0);
    EXPECT_GT(timer_check_timeout(), 0);
    EXPECT_TRUE(rec.at.empty());
}

TEST(Timeval, CompareAndSubtract)
{
    // The microseconds of a difference stay within 0 to 999999 and the seconds carry the sign: 6 s
    // 100 us less 5 s 200 us borrows a second and gives 0 s 999900 us, while minus one microsecond
    // is -1 s 999999 us.
    const struct {
        timeval a, b;
        int cmp;
        timeval diff;
    } cases[] = {
        {{5, 0}, {5, 0}, 0, {0, 0}},
        {{5, 1}, {5, 0}, 1, {0, 1}},
        {{4, 999999}, {5, 0}, -1, {-1, 999999}},
        {{6, 100}, {5, 200}, 1, {0, 999900}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tvcmp(&c.a, &c.b), c.cmp);
        EXPECT_EQ(tvcmp(&c.b, &c.a), -c.cmp);
        timeval d;
        tvsub(&c.a, &c.b, &d);
        EXPECT_EQ(d.tv_sec, c.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, c.diff.tv_usec);
    }
}

volatile sig_atomic_t alarms = 0;

void on_alarm(void *arg)
{
    auto *n = static_cast<volatile sig_atomic_t *>(arg);
    *n = *n + 1;
}

TEST(IntervalTimer, CallsBackUntilStopped)
{
    ASSERT_EQ(register_itimer(const_cast<sig_atomic_t *>(&alarms), on_alarm), 0);
    ASSERT_EQ(start_itimer(5, 5), 0);
    long end = now_ms() + 2000;
    while (alarms < 3 && now_ms() < end)
        ::poll(nullptr, 0, 10);
    EXPECT_EQ(stop_itimer(), 0);
    EXPECT_GE(alarms, 3);
    // At one call each 5 ms, the 30 ms sleep leaves room for about six more if the stop had not
    // worked.
    sig_atomic_t seen = alarms;
    ::poll(nullptr, 0, 30);
    EXPECT_EQ(alarms, seen);
}

} // namespace
