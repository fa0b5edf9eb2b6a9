// LCD icons by banks: bank 1 of one byte, bank 2 of two, each written whole
// whenever one of its bits changes.
#include "palto/ui/icon.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/device.h"
#include "palto/ui/lamps.h"
#include "palto/ui/palto.h"

#include <cstdint>

namespace {

// Keeps memory copies of the two icon banks and sends a whole bank to the LCD device whenever an
// icon in it changes. The icon functions pass one bit mask to set_icon, set_icon2 or set_icon3,
// which update the copy and hand it to write_bank. The ring level, service and flashing functions
// are built on those icon functions. The copies are file-wide state and are not read back from the
// device, so icon bits must go through these setters to stay in step.
enum {
    ICON_LCD_TYPE = 1,
    BANK_SELECT_ALL = 0x7F,
    ICON_UP = 0x01,
    ICON_MUTE = 0x02,
    ICON_SPEAKER = 0x0C,
    ICON_MESSAGE = 0x10,
    ICON_BELL2 = 0x04,
    ICON_BELL1 = 0x08,
    ICON_BELL3 = 0x10,
    ICON_BELL4 = 0x20,
    ICON_HANDSET = 0x40,
    ICON_SER1 = 0x80,
    ICON_SER2 = 0x01,
    ICON_SER3 = 0x02,
    ICON_SER4 = 0x04,
    ICON_DOWN = 0x08,
};

std::uint8_t bank1;
std::uint8_t bank2[2];
int flash_phase;

bool drawn(const palto_struct *palto)
{
    return palto->lcd_type == ICON_LCD_TYPE && palto->lcd_fd >= 0;
}

// Touches just the named bits, so neighbours in the same byte survive. With 0x02 held, turning on
// ICON_SPEAKER (0x0C) gives 0x0E, and then clearing ICON_MUTE leaves 0x0C.
void change(std::uint8_t *byte, int bits, int on)
{
    if (on)
        *byte = static_cast<std::uint8_t>(*byte | bits);
    else
        *byte = static_cast<std::uint8_t>(*byte & ~bits);
}

// Bank 1 reports a failed selection; bank 2 writes regardless.
void write_bank(palto_struct *palto, int bank, std::uint8_t a, std::uint8_t b)
{
    // The selection and bank number must reach the device before the data. Two bytes go out for
    // either bank; bank 1 passes 0 as the second. A failed or short write is logged for both banks
    // and not retried.
    int fd = palto->lcd_fd;
    int selected = device_ioctl_value(fd, DEVICE_GLCD_SELECT, BANK_SELECT_ALL);
    if (selected < 0 && bank == 1)
        LOGSYSERR();
    selected = device_ioctl_value(fd, DEVICE_GLCD_BANK, bank);
    if (selected < 0 && bank == 1)
        LOGSYSERR();
    const std::uint8_t bytes[2] = {a, b};
    if (device_write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        LOGSYSERR();
}

void bells(palto_struct *palto, int b1, int b2, int b3, int b4)
{
    bell1_icon(palto, b1);
    bell2_icon(palto, b2);
    bell3_icon(palto, b3);
    bell4_icon(palto, b4);
}

} // namespace

void set_icon(palto_struct *palto, int bits, int on)
{
    // Returns before the copy changes, so a request made while the LCD is closed is dropped and
    // not drawn later.
    if (!drawn(palto))
        return;
    change(&bank1, bits, on);
    write_bank(palto, 1, bank1, 0);
}

void set_icon2(palto_struct *palto, int bits, int on)
{
    if (!drawn(palto))
        return;
    change(&bank2[0], bits, on);
    write_bank(palto, 2, bank2[0], bank2[1]);
}

void set_icon3(palto_struct *palto, int bits, int on)
{
    if (!drawn(palto))
        return;
    change(&bank2[1], bits, on);
    write_bank(palto, 2, bank2[0], bank2[1]);
}

void up_icon(palto_struct *palto, int on)
{
    set_icon(palto, ICON_UP, on);
}

void mute_icon(palto_struct *palto, int value)
{
    // The lamp is handled before set_icon, which returns early on other LCD types.
    if (value > 0)
        turn_on_mute_led(palto, 0);
    else
        turn_off_mute_led(palto);
    set_icon(palto, ICON_MUTE, value);
}

void speaker_icon(palto_struct *palto, int on)
{
    if (on)
        turn_on_speaker_led(palto, 0);
    else
        turn_off_speaker_led(palto);
    set_icon(palto, ICON_SPEAKER, on);
}

void message_icon(palto_struct *palto, int on)
{
    set_icon(palto, ICON_MESSAGE, on);
}

void bell1_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_BELL1, on);
}

void bell2_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_BELL2, on);
}

void bell3_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_BELL3, on);
}

void bell4_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_BELL4, on);
}

void handset_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_HANDSET, on);
}

void ser1_icon(palto_struct *palto, int on)
{
    set_icon2(palto, ICON_SER1, on);
}

void ser2_icon(palto_struct *palto, int on)
{
    set_icon3(palto, ICON_SER2, on);
}

void ser3_icon(palto_struct *palto, int on)
{
    set_icon3(palto, ICON_SER3, on);
}

void ser4_icon(palto_struct *palto, int on)
{
    set_icon3(palto, ICON_SER4, on);
}

void down_icon(palto_struct *palto, int on)
{
    set_icon3(palto, ICON_DOWN, on);
}

void ring_vol0(palto_struct *palto)
{
    bells(palto, 0, 0, 0, 0);
}

void ring_vol1(palto_struct *palto)
{
    bells(palto, 1, 0, 0, 1);
}

void ring_vol2(palto_struct *palto)
{
    // Gives 0x08, 0x04 and 0x20, so 0x2C in byte A, with the handset and first service bits kept.
    bells(palto, 1, 1, 0, 1);
}

void ring_vol3(palto_struct *palto)
{
    bells(palto, 1, 1, 1, 1);
}

void ring_vol_icon(palto_struct *palto, int level)
{
    if (palto->lcd_type != ICON_LCD_TYPE)
        return;
    switch (level) {
    case 0:
        ring_vol0(palto);
        break;
    case 1:
        ring_vol1(palto);
        break;
    case 2:
        ring_vol2(palto);
        break;
    // Negative levels land here too, and so show all four bells.
    default:
        ring_vol3(palto);
        break;
    }
}

void server_icons(palto_struct *palto, int on)
{
    // The first icon is bit 0x80 of byte A, the other three are 0x07 of byte B, so this writes
    // bank 2 four times.
    ser1_icon(palto, on);
    ser2_icon(palto, on);
    ser3_icon(palto, on);
    ser4_icon(palto, on);
}

int icon_flashing(void *object)
{
    auto *palto = static_cast<palto_struct *>(object);
    if (palto->lcd_type != ICON_LCD_TYPE)
        return 0;
    // The phase starts at 0, so the first run lights the icons. The timer is started again by each
    // run; on another LCD type the early return ends the flashing.
    flash_phase = !flash_phase;
    server_icons(palto, flash_phase);
    start_timer(palto->icon_flash_timer, 1);
    return 0;
}
