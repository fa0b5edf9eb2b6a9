// The phone UI daemon as a process of its own, under the test's platform
// root, with the UI-server stand-in and a scripted SIP-daemon peer beside it
// and the devices and FIFO that start-up opens.
#pragma once

#include "tests/support/devices.h"
#include "tests/support/peer.h"
#include "tests/support/tezo.h"
#include "tests/support/uiserver.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Skips the calling test while palto or the UI-server stand-in is not built.
#define REQUIRE_BUILT_PALTO()                                                                      \
    if (!palto_process::built())                                                                   \
    GTEST_SKIP() << "palto or uiserver is not built yet (" << palto_process::built_path() << ")"

class palto_process {
  public:
    struct options {
        bool ui_server = true; // run the UI-server stand-in first
        // The device stand-in (its DSP reports on command) serving
        // "/dev/hookflash", "/dev/glcd", "/dev/vpdspctl" and "/dev/gpio",
        // and the tone player beside it.
        bool hook_device = true;
        bool nuvin_fifo = true; // "/etc/nuvin" as a FIFO of mode 0600
        bool lcd_device = true; // without the stand-in: "/dev/glcd" as a regular file of mode 0600
        int text_width = -1;    // the width the UI server answers with; -1 counts code points
        std::vector<std::pair<std::string, std::string>> settings; // into the store first
        // "/dev/fla5".."/dev/fla7" as 64 KiB regular files of mode 0600 (the
        // configuration partitions the reset code zeroes), each left as it is
        // when it exists.
        bool flash_partitions = true;
    };

    static constexpr std::size_t FLASH_PARTITION_SIZE = 64 * 1024;
    static constexpr const char *FLASH_PARTITIONS[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};

    static std::string built_path();
    static std::string uiserver_path();
    static bool built();

    palto_process() = default;
    ~palto_process() { stop(); }
    palto_process(const palto_process &) = delete;
    palto_process &operator=(const palto_process &) = delete;

    // Under PHONE_ROOT, which must be set: settings, devices, FIFO, the UI
    // server (waited for), then palto. false with the reason in `why`.
    bool start(const options &opts, std::string *why);
    // Stops palto, then the UI server and the device and tone stand-ins. Safe to call twice.
    void stop();
    void stop_ui_server() { uiserver_.stop(); }
    // Starts the UI server again (after stop_ui_server). false with `why`.
    bool restart_ui_server(std::string *why);

    bool running() { return palto_.running(); }
    pid_t pid() const { return palto_.pid(); }
    pid_t uiserver_pid() const { return uiserver_.pid(); }
    // Sends `sig` to palto. 0 or -1.
    int signal(int sig) const;

    static std::string log_path();
    static std::string uiserver_log_path();
    std::string log() const;
    int log_count(const std::string &pattern) const;
    // Waits until `pattern` (ECMAScript) matches `count` times in the log;
    // false after `timeout`, or at once when palto has ended without it.
    bool wait_for_log(const std::string &pattern, std::chrono::milliseconds timeout, int count = 1);
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    long cpu_ms() const;

    // The hook switch: 'R' lifts the handset, 'Q' puts it down, each in turn
    // through the device stand-in. 0, or -1 (no stand-in, another byte).
    int write_hook(const std::string &bytes) const;

  private:
    peer_process palto_;
    uiserver_process uiserver_;
    devices_process devices_;
    tezo_process tezo_;
    int text_width_ = -1;
};
