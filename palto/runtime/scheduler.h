// Deferred work: tasks queued now and run from the loop, one per pass.
#pragma once

#include "palto/runtime/app_timer.h"

enum {
    SCHEDULER_TRACE_MAX = 20,
};

using scheduler_task_callback = int (*)(void *argument);

struct scheduler_task {
    int priority; // lower numbers run first; equal ones in the order queued
    void *argument;
    scheduler_task_callback callback;
    scheduler_task *next;
    void *trace[SCHEDULER_TRACE_MAX]; // who scheduled it, for inspection
};

struct scheduler {
    app_timer *timer = nullptr; // 0 ms, repeating while tasks are queued; made on first use
    scheduler_task *first = nullptr;
};

extern scheduler __app_thread_scheduler;

// Clears the record; what a scheduler in use holds is deleted first.
void scheduler_init(scheduler *s);
// Replaces a queued task of the same pair. 0, or -1 when memory is short.
int scheduler_add_task(scheduler *s, void *argument, scheduler_task_callback callback,
                       int priority);
// 0, or -1 when no task has that pair.
int scheduler_delete_task(scheduler *s, void *argument, scheduler_task_callback callback);
void scheduler_delete_all(scheduler *s, void *argument);
int scheduler_enable(scheduler *s);
void scheduler_disable(scheduler *s);
int scheduler_callback(void *s);
void scheduler_release(scheduler *s);

int schedule_task(void *argument, scheduler_task_callback callback, int priority);
int cancel_task(void *argument, scheduler_task_callback callback);
void cancel_all_task(void *argument);
