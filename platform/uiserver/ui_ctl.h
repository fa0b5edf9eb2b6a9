// The control socket's commands: one line in, one answer out. An answer is
// "0\n" and its body, or "-1 " and the reason.
#pragma once

#include "platform/uiserver/ui_server.h"

#include <regex>
#include <string>

// A "wait-frame" that has not been settled yet.
struct ui_ctl_wait {
    int line = 0; // from 1; 0 any line
    std::regex re;
    long long deadline_ms = 0;
};

// Runs one command line: true with the answer in *answer, or false when it
// waits (*wait is then set; settle it with ui_ctl_check).
bool ui_ctl_run(ui_server &srv, const std::string &line, long long now_ms, std::string *answer,
                ui_ctl_wait *wait);
// A waiting command: true with its answer when the screen matches or its
// time is over at now_ms.
bool ui_ctl_check(const ui_server &srv, const ui_ctl_wait &wait, long long now_ms,
                  std::string *answer);
// A key as a command gives it ("5", "F1" to "F10", "0xC1"); -1 for none.
int ui_ctl_key_code(const std::string &text);
