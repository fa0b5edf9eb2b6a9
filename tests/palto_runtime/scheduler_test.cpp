// Scheduler: one queued task per loop pass, in priority order.
#include "palto/runtime/scheduler.h"

#include "palto/runtime/sock_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts tasks on the process-wide scheduler and drives it by calling timer_check_timeout by hand
// instead of running a loop. The task functions append letters to this string, so it records what
// ran and in which order, while queue_of shows the list before anything runs. Both the string and
// the scheduler outlive a test, so the fixture resets them before each one.
std::string ran;

int task_a(void *arg)
{
    ran += *static_cast<const char *>(arg);
    return 0;
}

int task_b(void *arg)
{
    ran += static_cast<char>(*static_cast<const char *>(arg) - 'a' + 'A');
    return 0;
}

// The queue as "<argument><priority>" words.
std::string queue_of(const scheduler &s)
{
    std::string out;
    for (const scheduler_task *t = s.first; t != nullptr; t = t->next) {
        out += *static_cast<const char *>(t->argument);
        // Marks entries of the second callback, so that "xB9" and "x9" stay apart.
        out += t->callback == task_b ? "B" : "";
        out += std::to_string(t->priority) + " ";
    }
    return out;
}

struct Scheduler : ::testing::Test {
    // Their addresses identify the tasks, together with the callback; their values are only the
    // letters shown.
    char x = 'x', y = 'y', z = 'z';
    Scheduler()
    {
        ran.clear();
        scheduler_init(&__app_thread_scheduler);
    }
    ~Scheduler() override { scheduler_release(&__app_thread_scheduler); }
};

TEST_F(Scheduler, OrderedByPriorityThenByQueueing)
{
    ASSERT_EQ(schedule_task(&x, task_a, 5), 0);
    ASSERT_EQ(schedule_task(&y, task_a, 1), 0);
    ASSERT_EQ(schedule_task(&z, task_a, 5), 0);
    ASSERT_EQ(schedule_task(&x, task_b, 9), 0);
    // Lower numbers come first, and x stays ahead of z at priority 5 because it was queued
    // earlier.
    EXPECT_EQ(queue_of(__app_thread_scheduler), "y1 x5 z5 xB9 ");
}

TEST_F(Scheduler, SamePairAgainKeepsOneTaskWithTheNewPlace)
{
    schedule_task(&x, task_a, 1);
    schedule_task(&y, task_a, 2);
    // The entry at priority 1 is dropped and a new one goes in behind y, so x is not queued twice.
    schedule_task(&x, task_a, 3);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "y2 x3 ");
}

TEST_F(Scheduler, CancelOfAnUnknownPairChangesNothing)
{
    schedule_task(&x, task_a, 1);
    EXPECT_EQ(cancel_task(&x, task_b), -1);
    EXPECT_EQ(cancel_task(&y, task_a), -1);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "x1 ");
    EXPECT_EQ(cancel_task(&x, task_a), 0);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "");
}

TEST_F(Scheduler, CancelAllRemovesHeadMiddleAndTail)
{
    schedule_task(&x, task_a, 1);
    schedule_task(&y, task_a, 2);
    schedule_task(&x, task_b, 3);
    schedule_task(&z, task_a, 4);
    schedule_task(&x, task_a, 5); // replaces the head's task: x is now at the tail
    // Moves the second callback's entry from 3 to 0, which leaves x with both the head and the
    // tail of the list.
    schedule_task(&x, task_b, 0);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "xB0 y2 z4 x5 ");
    cancel_all_task(&x);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "y2 z4 ");
}

TEST_F(Scheduler, OneTaskPerPassThenTheTimerStops)
{
    schedule_task(&z, task_a, 3);
    schedule_task(&x, task_a, 1);
    schedule_task(&y, task_a, 2);
    // The result is the wait until the next timer: 0 while tasks remain, -1 once none is left. The
    // third pass runs the last task and so already returns -1.
    EXPECT_EQ(timer_check_timeout(), 0);
    EXPECT_EQ(ran, "x");
    EXPECT_EQ(timer_check_timeout(), 0);
    EXPECT_EQ(ran, "xy");
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(ran, "xyz");
    EXPECT_EQ(timer_check_timeout(), -1);
}

int reschedule_self(void *arg)
{
    ran += 'r';
    // Queues itself again after the first and second run but not the third, so two of the five
    // passes in the test below find nothing to do.
    if (ran.size() < 3)
        schedule_task(arg, reschedule_self, 0);
    return 0;
}

TEST_F(Scheduler, TaskMayQueueItsOwnPairAgain)
{
    schedule_task(&x, reschedule_self, 0);
    for (int i = 0; i < 5; ++i)
        timer_check_timeout();
    EXPECT_EQ(ran, "rrr");
    EXPECT_EQ(timer_check_timeout(), -1);
}

TEST_F(Scheduler, DeleteLeavesTheTimerToStopByItself)
{
    schedule_task(&x, task_a, 0);
    EXPECT_EQ(cancel_task(&x, task_a), 0);
    // Cancelling the last task does not stop the timer; this pass finds the queue empty and ends
    // it without running anything.
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(ran, "");
}

TEST_F(Scheduler, UnregisterObjectDropsItsTasks)
{
    schedule_task(&x, task_a, 0);
    schedule_task(&y, task_a, 1);
    // Tasks that hold the object's address must go with it, or they would later be called with a
    // stale pointer.
    unregister_object(&x);
    EXPECT_EQ(queue_of(__app_thread_scheduler), "y1 ");
}

TEST_F(Scheduler, InitAgainDropsTheTasksAndTheTimerItHeld)
{
    scheduler own;
    scheduler_init(&own);
    scheduler_add_task(&own, &x, task_a, 0);
    scheduler_add_task(&own, &y, task_a, 1);
    // Clearing the pointers alone would not do: the timer armed by the first task would stay
    // registered with the loop.
    scheduler_init(&own);
    EXPECT_EQ(own.first, nullptr);
    EXPECT_EQ(own.timer, nullptr);
    // No orphaned 0 ms timer keeps the loop from sleeping.
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(ran, "");
    scheduler_add_task(&own, &z, task_a, 0);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(ran, "z");
    // The scheduler lives on the stack, so it is emptied before the test returns and nothing
    // registered can refer to it afterwards.
    scheduler_init(&own);
}

TEST_F(Scheduler, TaskKeepsTheChainThatQueuedIt)
{
    schedule_task(&x, task_a, 0);
    EXPECT_NE(__app_thread_scheduler.first->trace[0], nullptr);
}

} // namespace
