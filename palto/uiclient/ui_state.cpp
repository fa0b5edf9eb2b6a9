// UI states: entering one, its time-out, and dispatch through its table.
#include "palto/uiclient/ui_state.h"

#include "palto/runtime/dlog.h"
#include "palto/uiclient/ui_client.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Keeps the client's current state, which is a name, a handler table and one time-out, and routes
// events to the table's handlers. Entering a state stops the timer, replaces these fields and arms
// the timer again when a time-out is given. When it fires, ui_client_timeout_event sends the
// stored event name through the same table lookup as any other event. The time-out is stored in
// the form it can be loaded with again, which ui_client_reenter depends on.
void set_timeout_event(ui_client *client, const char *event)
{
    if (event == nullptr)
        event = UI_TIMED_OUT_EVENT;
    if (event != client->timeout_event)
        std::snprintf(client->timeout_event, sizeof client->timeout_event, "%s", event);
}

void arm(ui_client *client, int ms)
{
    // A negative time-out leaves the timer stopped, so the state lasts until another is loaded.
    if (ms < 0 || client->state_timer == nullptr)
        return;
    client->state_timer->interval_ms = ms;
    start_timer(client->state_timer, 1);
}

} // namespace

int ui_state_timeout_ms(int timeout)
{
    // The sign is tested first because negative numbers have the flag bit set too. After that 30
    // gives 30000, 0x400000FA gives 250, and 3000000 seconds is capped at INT_MAX.
    if (timeout < 0)
        return -1;
    if (timeout & UI_TIMEOUT_MS_FLAG)
        return timeout & ~UI_TIMEOUT_MS_FLAG;
    long long ms = static_cast<long long>(timeout) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int ui_state_timer_create(ui_client *client)
{
    if (client->state_timer != nullptr)
        return 0;
    // The interval of 0 is only a placeholder; arm() sets the real one before each start.
    client->state_timer = _create_timer(0, client, ui_client_timeout_event, "ui_client_timeout");
    if (client->state_timer == nullptr) {
        LOGFAIL();
        return -1;
    }
    return 0;
}

void ui_state_drop(ui_client *client)
{
    if (client->state_timer != nullptr)
        destroy_timer(client->state_timer);
    // With these cleared, events find no row, arm() does nothing and ui_client_reenter returns at
    // once.
    client->state_timer = nullptr;
    client->state_name = nullptr;
    client->state_table = nullptr;
}

void _ui_client_load_state(ui_client *client, const char *name, const ui_event_handler *table,
                           int timeout, const char *timeout_event, int clear_keys)
{
    // Needed even when the new state has no time-out, since arm() then returns early and the old
    // state's timer would fire into the new table.
    stop_timer(client->state_timer);
    client->state_name = name;
    client->state_table = table;
    set_timeout_event(client, timeout_event);
    client->state_timeout = timeout;
    arm(client, ui_state_timeout_ms(timeout));
    if (clear_keys)
        client->key_buffer[0] = '\0';
}

void ui_client_load_state(ui_client *client, const char *name, const ui_event_handler *table,
                          int timeout)
{
    _ui_client_load_state(client, name, table, timeout, nullptr, 1);
}

void ui_client_Loadstate(ui_client *client, const char *name, const ui_event_handler *table,
                         int timeout)
{
    stop_timer(client->state_timer);
    client->state_name = name;
    client->state_table = table;
    // Stored with the flag so that ui_client_reenter reads it as milliseconds: 250 is kept as
    // 0x400000FA and converts back to 250.
    client->state_timeout = timeout < 0 ? -1 : (timeout | UI_TIMEOUT_MS_FLAG);
    arm(client, timeout);
}

void ui_client_reenter(ui_client *client)
{
    if (client->state_table == nullptr)
        return;
    // The full time-out starts again, not what was left of it. The event passed is the client's
    // own buffer, which set_timeout_event recognises by its address and does not copy onto itself.
    _ui_client_load_state(client, client->state_name, client->state_table, client->state_timeout,
                          client->timeout_event, 0);
}

int ui_client_emit_event(ui_client *client, const char *event, const char *argument)
{
    // The row is read before the call: a handler may load another table.
    for (const ui_event_handler *row = client->state_table; row != nullptr && row->event != nullptr;
         ++row) {
        // A matching row without a handler ends the search with -1; later rows of the same name
        // are not tried.
        if (std::strcmp(row->event, event) == 0)
            return row->handler != nullptr ? row->handler(client, event, argument) : -1;
    }
    return -1;
}

int ui_client_timeout_event(void *argument)
{
    auto *client = static_cast<ui_client *>(argument);
    // The handler usually loads a state, which rewrites the stored event.
    char event[UI_TEXT_FIELD];
    std::snprintf(event, sizeof event, "%s", client->timeout_event);
    ui_client_emit_event(client, event, "");
    return 0;
}
