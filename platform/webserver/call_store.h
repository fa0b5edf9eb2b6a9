// The web server's store: call lists and messages in SQLite, with the
// last-number files that the star codes fetch from "/pages/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One posted call-list entry; `type` is "missed_call", "call_in" or "call_out",
// with the line number appended on phones with several lines.
struct call_entry {
    std::string number;
    std::string name;
    std::string time;
    std::string duration;
    std::string type;
};

struct message_entry {
    int line = 0; // 1 to 4, 0 for the phone's own box
    std::string flag;
    std::string cid;
    std::string mid;
    long long time = 0; // seconds
    std::string content;
};

// The store lies in the folder named by WEBSERVER_STATE. Both return an HTTP
// status: 200 kept, 400 refused, 500 not kept; the reason in `why`.

// Adds the entry to its call list and writes its last-number file; an unknown
// type is refused before anything is kept.
int store_add_call(const call_entry &entry, std::string *why);
// Replaces `file` of the pages folder under `state_dir` with `number` (up to
// a line end) and a newline, whole: a reader gets the old number or the new one.
bool store_last_number(const std::string &state_dir, const char *file, std::string_view number,
                       std::string *why);
// Adds a received message.
int store_add_message(const message_entry &entry, std::string *why);

// Kept entries as the lists show them.
struct stored_call {
    long long id = 0;
    int line = 0;
    std::string number;
    std::string name;
    std::string time;
    std::string duration;
};
struct stored_message {
    long long id = 0;
    message_entry entry;
};

// The newest `limit` entries of list `kind` ("missed_call", "call_in" or
// "call_out"), newest first; `line` below 0 takes every line. 200 or 500.
int store_list_calls(std::string_view kind, int line, int limit, std::vector<stored_call> *out,
                     std::string *why);
// The newest `limit` messages of box `line`, or of every box when below 0. 200 or 500.
int store_list_messages(int line, int limit, std::vector<stored_message> *out, std::string *why);
// The entry with `id`: 200, 404 when there is none, 500.
int store_find_call(long long id, stored_call *out, std::string *why);
int store_find_message(long long id, stored_message *out, std::string *why);
