// The device stand-in's own control commands (the log, mark and wait
// commands are the control socket's).
#pragma once

#include "platform/devices/dev_server.h"
#include "platform/standin/standin_log.h"

#include <string>

// "hook up|down", "dsp-report e6", "dsp-report f2 JITTER LOST RATIO [LEN]",
// "gpio-in LINE V", "fail DEV REQ N ERRNO", "drop DEV",
// "dtmf-reports auto|manual", "state". The answer for the control socket.
std::string dev_ctl_run(dev_server &srv, standin_log &log, const std::string &cmd,
                        const std::string &arg);

// devices --watch: prints the lamps, tones, audio paths and hook of the
// stand-in at `ctl_path` as they change, until interrupted.
int dev_watch(const std::string &ctl_path);
