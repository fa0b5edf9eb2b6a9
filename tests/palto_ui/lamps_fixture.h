// The lamps of a UI record on the device stand-in's GPIO lines, with the
// loop's timers run by the test.
#pragma once

#include "palto/runtime/app_timer.h"
#include "palto/ui/lamps.h"
#include "palto/ui/led.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/dsp_fixture.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>
#include <utility>

class LampTest : public DspDeviceTest {
  protected:
    // The lamps' lines: message 5 (active-low), mute 6, speaker 7, lines
    // 16-19, headset 20, the backlight on its default line 23.
    void SetUp() override
    {
        DspDeviceTest::SetUp();
        for (auto [k, v] : {std::pair{"LED2_GPIO", "5"},
                            {"LED1_GPIO", "6"},
                            {"SPK_LED", "7"},
                            {"F6_LED", "0x10"},
                            {"F7_LED", "17"},
                            {"F8_LED", "0x12"},
                            {"F9_LED", "19"},
                            {"F10_LED", "0x14"}})
            ASSERT_EQ(setsyscfg(k, v), 0);
    }

    void TearDown() override
    {
        free_lamps();
        DspDeviceTest::TearDown();
    }

    void init_lamps()
    {
        backlight_init(&palto_);
        message_led_init(&palto_);
        hold_led_init(&palto_);
        speaker_led_init(&palto_);
        mute_led_init(&palto_);
        headset_led_init(&palto_);
        line_led_init(&palto_);
    }

    void free_lamps()
    {
        for (led **l : {&palto_.backlight_led, &palto_.message_led, &palto_.speaker_led,
                        &palto_.mute_led, &palto_.headset_led, &palto_.line_led[0],
                        &palto_.line_led[1], &palto_.line_led[2], &palto_.line_led[3]}) {
            destroy_led(*l);
            *l = nullptr;
        }
    }

    // Runs the due timers as the loop would, for `ms`.
    static void run_timers(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int next = timer_check_timeout();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return;
            int wait = next < 0 ? static_cast<int>(left) : std::min<int>(next, left);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait, 1)));
        }
    }

    // The writes to a GPIO line from `from` on: their stamps and values.
    static std::vector<std::pair<long long, int>> sets(int line, long from)
    {
        std::vector<std::pair<long long, int>> out;
        std::regex value("^1 set [0-9]+ ([0-9]+) -> 0$");
        for (const dev_rec &r : devs::grep("^gpio 1 set " + std::to_string(line) + " ", from)) {
            std::smatch m;
            if (std::regex_match(r.text, m, value))
                out.emplace_back(r.ms, std::stoi(m[1]));
        }
        return out;
    }

    static std::string line_value(int line)
    {
        return devs::state_of("gpio." + std::to_string(line));
    }
};
