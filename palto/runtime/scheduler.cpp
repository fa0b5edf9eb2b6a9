// Task queue in priority order behind a 0 ms repeating timer.
#include "palto/runtime/scheduler.h"

#include "palto/runtime/btrace.h"
#include "palto/runtime/dlog.h"

#include <cstdlib>
#include <cstring>

// Runs queued callbacks one at a time from a timer, so that work asked for now happens after the
// current code has returned to the loop. Adding to an empty queue starts the timer; each tick of
// scheduler_callback takes the head off and runs it, and the timer stops once the queue is empty.
// A task is identified by its argument and callback together, and the queue holds at most one of
// each pair. The three functions at the end work on this shared instance.
scheduler __app_thread_scheduler;

namespace {

void insert_by_priority(scheduler *s, scheduler_task *task)
{
    scheduler_task **at = &s->first;
    // Passing equal priorities keeps them in arrival order: with 1, 3, 3 queued, a new 3 goes last
    // and a 2 goes before the first 3.
    while (*at != nullptr && (*at)->priority <= task->priority)
        at = &(*at)->next;
    task->next = *at;
    *at = task;
}

} // namespace

void scheduler_init(scheduler *s)
{
    // A scheduler in use would leave its tasks behind and its timer armed.
    scheduler_release(s);
    if (s->timer != nullptr)
        destroy_timer(s->timer);
    s->timer = nullptr;
}

int scheduler_add_task(scheduler *s, void *argument, scheduler_task_callback callback, int priority)
{
    // Removing the earlier task of the pair means a repeated request takes the new priority and
    // goes behind its equals.
    scheduler_delete_task(s, argument, callback);
    auto *task = static_cast<scheduler_task *>(std::calloc(1, sizeof(scheduler_task)));
    if (task == nullptr)
        return -1;
    task->priority = priority;
    task->argument = argument;
    task->callback = callback;
    palto::btrace(task->trace, SCHEDULER_TRACE_MAX);
    // Tested after the removal above, so replacing the only task also starts the timer.
    bool was_empty = s->first == nullptr;
    insert_by_priority(s, task);
    if (was_empty)
        scheduler_enable(s);
    return 0;
}

int scheduler_delete_task(scheduler *s, void *argument, scheduler_task_callback callback)
{
    for (scheduler_task **at = &s->first; *at != nullptr; at = &(*at)->next) {
        scheduler_task *t = *at;
        // One match is enough, since adding never leaves two tasks of a pair. The timer may keep
        // running on a queue emptied here; its next tick stops it.
        if (t->argument == argument && t->callback == callback) {
            *at = t->next;
            std::free(t);
            return 0;
        }
    }
    return -1;
}

void scheduler_delete_all(scheduler *s, void *argument)
{
    scheduler_task **at = &s->first;
    while (*at != nullptr) {
        scheduler_task *t = *at;
        if (t->argument == argument) {
            *at = t->next;
            std::free(t);
        } else {
            // The link moves on only past a task that stays; after a removal it already points at
            // the following one.
            at = &t->next;
        }
    }
}

int scheduler_enable(scheduler *s)
{
    if (s->timer == nullptr) {
        s->timer = _create_timer(0, s, scheduler_callback, "scheduler_callback");
        if (s->timer == nullptr) {
            LOGFAIL();
            return -1;
        }
    }
    return start_timer(s->timer, -1);
}

void scheduler_disable(scheduler *s)
{
    if (s->timer != nullptr)
        stop_timer(s->timer);
}

int scheduler_callback(void *arg)
{
    auto *s = static_cast<scheduler *>(arg);
    // Deleting tasks can empty the queue while the timer still runs.
    if (s->first == nullptr) {
        scheduler_disable(s);
        return 0;
    }
    scheduler_task *task = s->first;
    // The task is unlinked and freed before its callback runs, so the callback may queue itself
    // again, cancel tasks or release the scheduler without touching a freed record.
    s->first = task->next;
    scheduler_task_callback cb = task->callback;
    void *task_arg = task->argument;
    std::free(task);
    const void *id = reinterpret_cast<const void *>(cb);
    if (log_function_enter(id))
        cb(task_arg);
    log_function_exit(id);
    // Looked at afresh, because the callback may have added or removed tasks.
    if (s->first == nullptr)
        scheduler_disable(s);
    return 0;
}

void scheduler_release(scheduler *s)
{
    // The timer is stopped but kept, and a later scheduler_enable uses it again.
    scheduler_disable(s);
    while (s->first != nullptr) {
        scheduler_task *t = s->first;
        s->first = t->next;
        std::free(t);
    }
}

int schedule_task(void *argument, scheduler_task_callback callback, int priority)
{
    return scheduler_add_task(&__app_thread_scheduler, argument, callback, priority);
}

int cancel_task(void *argument, scheduler_task_callback callback)
{
    return scheduler_delete_task(&__app_thread_scheduler, argument, callback);
}

void cancel_all_task(void *argument)
{
    scheduler_delete_all(&__app_thread_scheduler, argument);
}
