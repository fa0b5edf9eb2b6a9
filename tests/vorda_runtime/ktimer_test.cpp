/*
 * Checks the timer list on a clock that the tests move by hand, so that expiry can be tested to
 * the microsecond without sleeping. The fixture points ktimer_clock at fake_clock, which reads
 * fake_now_us, and puts the monotonic clock back afterwards. A test arms timers with ktimer_set,
 * moves the clock and calls ktimer_run; the callbacks append letters to the shared string fired,
 * which shows what ran and in which order. The tests at the end cover the timeval arithmetic and
 * the real clock.
 */
#include "vorda/runtime/ktimer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// The tests run the timers on a clock of their own, in microseconds.
long long fake_now_us;

void fake_clock(timeval *now)
{
    now->tv_sec = fake_now_us / 1000000;
    now->tv_usec = fake_now_us % 1000000;
}

constexpr long long SEC = 1000000;

std::string fired;

// Any result other than KTIMER_AGAIN, such as this 0, makes the timer a one-shot.
int fire(void *arg)
{
    fired += *static_cast<const char *>(arg);
    return 0;
}

int fire_again(void *arg)
{
    fired += *static_cast<const char *>(arg);
    return KTIMER_AGAIN;
}

class Ktimer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fired.clear();
        fake_now_us = 100 * SEC;
        // The clock is replaced before any timer is set, as expiry times taken from the real clock
        // would not match the fake one.
        ktimer_clock = fake_clock;
        ASSERT_EQ(ktimer_init(&timers_, nullptr), 0);
    }
    void TearDown() override
    {
        ktimer_destroy(&timers_);
        // The clock pointer is global, and a later test expects to find the monotonic clock there.
        ktimer_clock = ktimer_monotonic;
    }
    // Gives the expiry of the first timer in microseconds, or -1 if none is armed.
    long long first_expiry()
    {
        const ktimer_item *first = klist_first(&timers_.items);
        return first ? first->expire.tv_sec * SEC + first->expire.tv_usec : -1;
    }
    void run_at(long long us)
    {
        fake_now_us = us;
        ktimer_run(&timers_);
    }
    ktimer timers_;
    const char a_ = 'a', b_ = 'b', c_ = 'c';
};

TEST_F(Ktimer, TimeoutIsMinusOneWhenIdleAndNeverNegative)
{
    EXPECT_EQ(ktimer_get_timeout(&timers_), -1);
    ASSERT_EQ(ktimer_set(&timers_, 1500, fire, (void *)&a_), 0);
    EXPECT_EQ(ktimer_get_timeout(&timers_), 1500);
    fake_now_us += 600 * 1000 + 700; // 899.3 ms left, the microseconds truncated toward zero
    // Expiry 101.500000 less now 100.600700 is 1 s and -100700 us. The second part truncates to
    // -100 ms, so the result is 900 and not 899.
    EXPECT_EQ(ktimer_get_timeout(&timers_), 900);
    fake_now_us += 5 * SEC;
    EXPECT_EQ(ktimer_get_timeout(&timers_), 0);
}

// The last millisecond before a timer is due, and its very expiry, are a wait
// of 1 ms: 0 would have the loop poll without waiting until the timer runs.
TEST_F(Ktimer, LastMillisecondBeforeTheExpiryIsWaitedNotSpun)
{
    ASSERT_EQ(ktimer_set(&timers_, 1000, fire, (void *)&a_), 0);
    long long due = fake_now_us + 1000 * 1000;
    for (long long left_us : {999LL, 400LL, 1LL, 0LL}) {
        fake_now_us = due - left_us;
        EXPECT_EQ(ktimer_get_timeout(&timers_), 1) << left_us << " us left";
        ktimer_run(&timers_);
        // A timer that had run would be gone and give -1, so 1 also proves that it is still armed.
        EXPECT_EQ(ktimer_get_timeout(&timers_), 1) << "not run yet with " << left_us << " us left";
    }
    fake_now_us = due + 1;
    EXPECT_EQ(ktimer_get_timeout(&timers_), 0);
}

TEST_F(Ktimer, DueOnlyAfterTheExpiryAndInSetOrderForEqualExpiry)
{
    ktimer_set(&timers_, 500, fire, (void *)&a_);
    ktimer_set(&timers_, 500, fire, (void *)&b_);
    ktimer_set(&timers_, 200, fire, (void *)&c_);
    // Moves the clock to the exact expiry of a and b. Only c, due at 200 ms, is past; one
    // microsecond later the other two follow in the order they were set.
    run_at(100 * SEC + 500 * 1000);
    EXPECT_EQ(fired, "c") << "a timer that expires exactly now waits";
    run_at(100 * SEC + 500 * 1000 + 1);
    EXPECT_EQ(fired, "cab");
    EXPECT_EQ(ktimer_get_timeout(&timers_), -1) << "one-shot timers are gone";
}

TEST_F(Ktimer, PeriodicTimerKeepsItsPhaseUnlessMoreThanTwoWholeSecondsLate)
{
    struct late_case {
        long long set_at;  // the timer is set here, 30 s period
        long long late_by; // its first run comes this late
        long long next;    // expected next expiry
    };
    // Lateness counts in whole seconds: the seconds of the run minus those of the expiry.
    const late_case cases[] = {
        {100 * SEC, 2500 * 1000, 160 * SEC},
        {100 * SEC, 3 * SEC - 1, 160 * SEC},
        {100 * SEC, 3 * SEC, 163 * SEC},
        {100 * SEC, 10 * SEC, 170 * SEC},
        // The same 2.5 s across a third second boundary: 133 - 130 > 2, re-based.
        {100 * SEC + 800 * 1000, 2500 * 1000, 163 * SEC + 300 * 1000},
        // 2.9 s that crosses only two boundaries keeps its phase.
        {100 * SEC + 50 * 1000, 2900 * 1000, 160 * SEC + 50 * 1000},
    };
    for (const auto &c : cases) {
        fired.clear();
        fake_now_us = c.set_at;
        ASSERT_EQ(ktimer_set(&timers_, 30000, fire_again, (void *)&a_), 0);
        long long run = c.set_at + 30 * SEC + c.late_by;
        run_at(run);
        EXPECT_EQ(fired, "a");
        EXPECT_EQ(first_expiry(), c.next) << "set at " << c.set_at << ", late by " << c.late_by;
        // Removes the timer that has just been armed again, so that first_expiry sees only the
        // timer of the next case.
        ktimer_reset(&timers_, fire_again, (void *)&a_);
    }
}

TEST_F(Ktimer, CallbackResultDecidesWhetherItRunsAgain)
{
    ktimer_set(&timers_, 1000, fire, (void *)&a_);
    ktimer_set(&timers_, 1000, fire_again, (void *)&b_);
    // Each run comes 1 us after the expiry, as an exact hit would wait. The timer keeps its phase,
    // so this margin does not add up and b runs in every round.
    for (int s = 1; s <= 3; s++)
        run_at((100 + s) * SEC + 1);
    EXPECT_EQ(fired, "abbb");
}

TEST_F(Ktimer, ResetRemovesOnlyTheEarlierOfTwoEqualPairs)
{
    // The pair set second expires first. Reset removes that one, which the remaining timeout of
    // 2000 shows.
    ktimer_set(&timers_, 2000, fire, (void *)&a_);
    ktimer_set(&timers_, 1000, fire, (void *)&a_);
    EXPECT_EQ(ktimer_reset(&timers_, fire, (void *)&a_), 0);
    EXPECT_EQ(ktimer_get_timeout(&timers_), 2000);
    EXPECT_EQ(ktimer_reset(&timers_, fire, (void *)&b_), 0) << "not armed: nothing happens";
    run_at(103 * SEC);
    EXPECT_EQ(fired, "a");
}

// Callbacks get only their own argument, so those that arm or reset timers reach the list through
// this pointer; the test sets it before the run.
ktimer *running;

int arm_zero_in_callback(void *)
{
    fired += 'x';
    // The new timer expires at the current time and is not yet due, since the clock must be past
    // the expiry. The step of 1 us below makes it due, provided ktimer_run reads the clock again.
    ktimer_set(running, 0, fire, (void *)"z");
    fake_now_us += 1; // the clock moves past the new timer's expiry
    return 0;
}

int reset_itself(void *arg)
{
    fired += 'r';
    ktimer_reset(running, reset_itself, arg); // not on the list while it runs
    return KTIMER_AGAIN;
}

TEST_F(Ktimer, CallbacksArmAndResetDuringTheRun)
{
    running = &timers_;
    ktimer_set(&timers_, 10, arm_zero_in_callback, nullptr);
    ktimer_set(&timers_, 10, reset_itself, nullptr);
    run_at(100 * SEC + 10 * 1000 + 1);
    // z comes last because it expires 1 us after the other two.
    EXPECT_EQ(fired, "xrz") << "the 0 ms timer ran in the same ktimer_run";
    // The reset found nothing to remove, and the returned KTIMER_AGAIN then armed the timer again
    // at its old expiry of 10 ms plus 10 ms.
    EXPECT_EQ(first_expiry(), 100 * SEC + 20 * 1000) << "reset from inside did not end it";
}

TEST_F(Ktimer, DestroyFreesEveryArmedTimer)
{
    for (int i = 0; i < 5; i++)
        ktimer_set(&timers_, 1000 * i, fire_again, (void *)&a_);
    EXPECT_EQ(ktimer_destroy(&timers_), 0);
    // The list can still be asked after its destroy and reports that it is idle; TearDown destroys
    // it once more.
    EXPECT_EQ(ktimer_get_timeout(&timers_), -1);
    EXPECT_EQ(ktimer_destroy(nullptr), -1);
    ktimer *heap = ktimer_create(nullptr);
    ASSERT_NE(heap, nullptr);
    ktimer_set(heap, 5, fire, (void *)&a_);
    ktimer_destroy(heap);
    delete heap; // the list record is never freed by its destroy
}

TEST(KtimerClock, NormalisationCarriesAtOneMillionMicroseconds)
{
    struct tv_case {
        long usec_in;
        time_t sec_out;
        long usec_out;
    };
    // Microseconds must end up from 0 to 999999. Several seconds may be carried at once, as
    // 2500000 adds two, and a negative value borrows one, so 5 s and -1 us become 4.999999.
    const tv_case cases[] = {
        {999999, 5, 999999},
        {1000000, 6, 0},
        {2500000, 7, 500000},
        {-1, 4, 999999},
    };
    for (const auto &c : cases) {
        timeval tv{5, c.usec_in};
        correct_timeval(&tv);
        EXPECT_EQ(tv.tv_sec, c.sec_out) << c.usec_in;
        EXPECT_EQ(tv.tv_usec, c.usec_out) << c.usec_in;
    }
}

TEST(KtimerClock, MovingByMillisecondsKeepsMicrosecondsInRangeBothWays)
{
    struct shift_case {
        timeval from;
        long long ms;
        timeval to;
    };
    // Taking 600 ms from 10.500000 leaves -100000 us, which borrows a second and gives 9.900000.
    // The case of -5250 ms lands exactly on zero.
    const shift_case cases[] = {
        {{10, 500000}, -600, {9, 900000}}, {{10, 0}, -1, {9, 999000}},
        {{10, 999999}, 1, {11, 999}},      {{0, 0}, 1500, {1, 500000}},
        {{5, 250000}, -5250, {0, 0}},      {{100, 1}, -4000, {96, 1}},
    };
    for (const shift_case &c : cases) {
        timeval tv = c.from;
        timeval_add_ms(&tv, c.ms);
        EXPECT_EQ(tv.tv_sec, c.to.tv_sec) << c.from.tv_sec << "." << c.from.tv_usec << " " << c.ms;
        EXPECT_EQ(tv.tv_usec, c.to.tv_usec)
            << c.from.tv_sec << "." << c.from.tv_usec << " " << c.ms;
    }
}

TEST(KtimerClock, RunsOnTheMonotonicClock)
{
    // The daemon steps the wall clock itself; timers must not follow it.
    EXPECT_EQ(ktimer_clock, ktimer_monotonic);
    timespec mono;
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    timeval now;
    ktimer_monotonic(&now);
    // The reference was read first, so the timer clock may be equal or slightly later. A wall
    // clock, which counts from 1970, would be far outside this one second.
    EXPECT_LE(now.tv_sec - mono.tv_sec, 1);
    EXPECT_GE(now.tv_sec, mono.tv_sec);
}

} // namespace
