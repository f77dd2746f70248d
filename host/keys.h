// BIOS key codes of a US keyboard (PC scan code set 1): the scan code in the
// high byte, the character in the low byte, as INT 16h 00h returns them.
#pragma once

#include <cstdint>

namespace host {

namespace key {
constexpr uint16_t Esc = 0x011B;
constexpr uint16_t Backspace = 0x0E08;
constexpr uint16_t Tab = 0x0F09;
constexpr uint16_t Enter = 0x1C0D;
constexpr uint16_t Space = 0x3920;
constexpr uint16_t Up = 0x4800;
constexpr uint16_t Down = 0x5000;
constexpr uint16_t Left = 0x4B00;
constexpr uint16_t Right = 0x4D00;
}  // namespace key

// The code of a character typed on the keyboard (upper-case letters and the
// upper signs with Shift); 0 for a character no key types.
[[nodiscard]] uint16_t CharacterKeyCode(char c);

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool capsLock = false;
    bool numLock = false;
};

// The code the BIOS gives for a key pressed with `modifiers`, the key named
// by its USB HID usage (keyboard page; SDL's scan codes are these numbers);
// 0 when the BIOS gives none (a lone Shift, say).
[[nodiscard]] uint16_t UsbKeyCode(int usage, KeyModifiers modifiers);

}  // namespace host
