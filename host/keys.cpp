/*
 * Turns keys into BIOS key codes, with the scan code in the high byte and the character in the low
 * byte. Two ways lead in: one starts from a typed character and searches the character table, the
 * other starts from a USB HID usage plus modifiers. The second maps letter, digit and punctuation
 * usages to their unshifted character first, so that both share the same table. The remaining
 * usages have codes or tables of their own. The functions keep no state, and 0 means that no code
 * results.
 */
#include "host/keys.h"

namespace host {

namespace {

// The keys that type a character: scan code, character alone, with Shift.
struct CharacterKey {
    uint8_t scan;
    char normal;
    char shifted;
};

constexpr CharacterKey characterKeys[] = {
    {0x02, '1', '!'},  {0x03, '2', '@'}, {0x04, '3', '#'}, {0x05, '4', '$'}, {0x06, '5', '%'},  {0x07, '6', '^'},
    {0x08, '7', '&'},  {0x09, '8', '*'}, {0x0A, '9', '('}, {0x0B, '0', ')'}, {0x0C, '-', '_'},  {0x0D, '=', '+'},
    {0x10, 'q', 'Q'},  {0x11, 'w', 'W'}, {0x12, 'e', 'E'}, {0x13, 'r', 'R'}, {0x14, 't', 'T'},  {0x15, 'y', 'Y'},
    {0x16, 'u', 'U'},  {0x17, 'i', 'I'}, {0x18, 'o', 'O'}, {0x19, 'p', 'P'}, {0x1A, '[', '{'},  {0x1B, ']', '}'},
    {0x1E, 'a', 'A'},  {0x1F, 's', 'S'}, {0x20, 'd', 'D'}, {0x21, 'f', 'F'}, {0x22, 'g', 'G'},  {0x23, 'h', 'H'},
    {0x24, 'j', 'J'},  {0x25, 'k', 'K'}, {0x26, 'l', 'L'}, {0x27, ';', ':'}, {0x28, '\'', '"'}, {0x29, '`', '~'},
    {0x2B, '\\', '|'}, {0x2C, 'z', 'Z'}, {0x2D, 'x', 'X'}, {0x2E, 'c', 'C'}, {0x2F, 'v', 'V'},  {0x30, 'b', 'B'},
    {0x31, 'n', 'N'},  {0x32, 'm', 'M'}, {0x33, ',', '<'}, {0x34, '.', '>'}, {0x35, '/', '?'},  {0x39, ' ', ' '},
};

// Searches both columns, the unshifted one first in each row, so Space, which has the same
// character in both, counts as unshifted. `shifted` is written only on a hit, and the pointer
// leads into the constant table.
const CharacterKey* KeyTyping(char c, bool& shifted) {
    for (const CharacterKey& row : characterKeys) {
        if (row.normal == c) {
            shifted = false;
            return &row;
        }
        if (row.shifted == c) {
            shifted = true;
            return &row;
        }
    }
    return nullptr;
}

// For example, scan 1Eh with 'a' (61h) gives 1E61h.
uint16_t Code(uint8_t scan, uint8_t character) { return static_cast<uint16_t>(scan << 8 | character); }

// USB HID usages of the keyboard page.
constexpr int usageA = 4, usageZ = 29, usage1 = 30, usage0 = 39;
constexpr int usageEnter = 40, usageEsc = 41, usageBackspace = 42, usageTab = 43;
constexpr int usageF1 = 58, usageF10 = 67, usageF11 = 68, usageF12 = 69;
constexpr int usageKpSlash = 84, usageKp1 = 89, usageKpDot = 99;

// Unshifted characters of the usages 44 (Space) to 56 ('/'); 50 is the
// non-US '#' key, which sits where the US backslash is.
constexpr char punctuation[] = {' ', '-', '=', '[', ']', '\\', '\\', ';', '\'', '`', ',', '.', '/'};

// Navigation keys: usage, scan code, scan code with Ctrl (0: none).
struct NavigationKey {
    int usage;
    uint8_t scan;
    uint8_t ctrlScan;
};
constexpr NavigationKey navigationKeys[] = {
    {73, 0x52, 0x00},  // Insert
    {74, 0x47, 0x77},  // Home
    {75, 0x49, 0x84},  // Page Up
    {76, 0x53, 0x00},  // Delete
    {77, 0x4F, 0x75},  // End
    {78, 0x51, 0x76},  // Page Down
    {79, 0x4D, 0x74},  // Right
    {80, 0x4B, 0x73},  // Left
    {81, 0x50, 0x00},  // Down
    {82, 0x48, 0x00},  // Up
};

// Keypad 1..9, 0, '.': scan code, digit, and the navigation key it is
// without Num Lock (0: none, as for 5).
struct KeypadKey {
    uint8_t scan;
    char digit;
};
constexpr KeypadKey keypadKeys[] = {
    {0x4F, '1'}, {0x50, '2'}, {0x51, '3'}, {0x4B, '4'}, {0x4C, '5'}, {0x4D, '6'},
    {0x47, '7'}, {0x48, '8'}, {0x49, '9'}, {0x52, '0'}, {0x53, '.'},
};

// `normal` must be the unshifted character of its key, since the letter test and the Ctrl cases
// compare against that column. Alt is looked at before Ctrl, and Ctrl before Shift, so Ctrl+Alt+A
// gives the Alt code.
uint16_t CharacterKeyWithModifiers(char normal, KeyModifiers m) {
    bool unused = false;
    const CharacterKey* row = KeyTyping(normal, unused);
    if (row == nullptr) {
        return 0;
    }
    const bool letter = normal >= 'a' && normal <= 'z';
    if (m.alt) {
        if (letter) {
            return Code(row->scan, 0);
        }
        // Alt with the main row's digits, '-' and '=' gives scan codes
        // 78h to 83h; other keys give nothing with Alt.
        if (row->scan >= 0x02 && row->scan <= 0x0D) {
            // '1' has scan code 02h and becomes 78h; '=' has 0Dh and becomes 83h.
            return Code(static_cast<uint8_t>(row->scan + 0x76), 0);
        }
        return 0;
    }
    if (m.ctrl) {
        if (letter) {
            // The low five bits make the control character: 'c' is 63h and gives 03h.
            return Code(row->scan, static_cast<uint8_t>(normal & 0x1F));
        }
        switch (normal) {
            case '[': return Code(row->scan, 0x1B);
            case ']': return Code(row->scan, 0x1D);
            case '\\': return Code(row->scan, 0x1C);
            case '-': return Code(row->scan, 0x1F);
            // The character is 0 here, but the scan code keeps the whole code at 0300h, distinct
            // from the 0 that means no key.
            case '2': return Code(row->scan, 0x00);
            case '6': return Code(row->scan, 0x1E);
            case ' ': return Code(row->scan, ' ');
            default: return 0;
        }
    }
    // Caps Lock reverses Shift for letters, so the two together give lower case again. Digits and
    // signs follow Shift alone.
    const bool upper = letter ? m.shift != m.capsLock : m.shift;
    return Code(row->scan, static_cast<uint8_t>(upper ? row->shifted : row->normal));
}

}  // namespace

// The character goes into the code as given, since the row supplies only the scan code: both 'a'
// and 'A' find 1Eh and give 1E61h and 1E41h.
uint16_t CharacterKeyCode(char c) {
    bool shifted = false;
    const CharacterKey* row = KeyTyping(c, shifted);
    if (row == nullptr) {
        return 0;
    }
    return Code(row->scan, static_cast<uint8_t>(c));
}

uint16_t UsbKeyCode(int usage, KeyModifiers m) {
    if (usage >= usageA && usage <= usageZ) {
        return CharacterKeyWithModifiers(static_cast<char>('a' + (usage - usageA)), m);
    }
    if (usage >= usage1 && usage <= usage0) {
        // The usages run 1 to 9 and then 0, so 30 is '1', 38 is '9', and 39 needs its own case.
        return CharacterKeyWithModifiers(usage == usage0 ? '0' : static_cast<char>('1' + (usage - usage1)), m);
    }
    if (usage >= 44 && usage <= 56) {
        return CharacterKeyWithModifiers(punctuation[usage - 44], m);
    }
    switch (usage) {
        case usageEnter: return m.alt ? 0 : m.ctrl ? Code(0x1C, 0x0A) : key::Enter;
        case usageEsc: return m.alt ? 0 : key::Esc;
        case usageBackspace: return m.alt ? 0 : m.ctrl ? Code(0x0E, 0x7F) : key::Backspace;
        case usageTab: return m.alt || m.ctrl ? 0 : m.shift ? Code(0x0F, 0) : key::Tab;
        case 100: return CharacterKeyWithModifiers('\\', m);  // the 102nd key
        case usageKpSlash: return Code(0x35, '/');
        case usageKpSlash + 1: return Code(0x37, '*');
        case usageKpSlash + 2: return Code(0x4A, '-');
        case usageKpSlash + 3: return Code(0x4E, '+');
        case usageKpSlash + 4: return m.ctrl ? Code(0x1C, 0x0A) : key::Enter;
        default: break;
    }
    if (usage >= usageF1 && usage <= usageF10) {
        const auto n = static_cast<uint8_t>(usage - usageF1);
        // Each modifier has its own run of ten scan codes: F3 is 3Dh alone and 56h with Shift. Alt
        // wins over Ctrl, and Ctrl over Shift.
        const uint8_t base = m.alt ? 0x68 : m.ctrl ? 0x5E : m.shift ? 0x54 : 0x3B;
        return Code(static_cast<uint8_t>(base + n), 0);
    }
    if (usage == usageF11 || usage == usageF12) {
        const auto n = static_cast<uint8_t>(usage - usageF11);
        const uint8_t base = m.alt ? 0x8B : m.ctrl ? 0x89 : m.shift ? 0x87 : 0x85;
        return Code(static_cast<uint8_t>(base + n), 0);
    }
    for (const NavigationKey& row : navigationKeys) {
        if (row.usage == usage) {
            if (m.alt) {
                return 0;
            }
            if (m.ctrl) {
                return row.ctrlScan == 0 ? 0 : Code(row.ctrlScan, 0);
            }
            return Code(row.scan, 0);
        }
    }
    if (usage >= usageKp1 && usage <= usageKpDot) {
        // The index relies on the rows standing in usage order: 89 is row 0 ('1') and 99 is row 10
        // ('.').
        const KeypadKey& row = keypadKeys[usage - usageKp1];
        if (m.alt || m.ctrl) {
            return 0;
        }
        // Shift reverses Num Lock, so a digit comes when exactly one of them is on.
        if (m.numLock != m.shift) {
            return Code(row.scan, static_cast<uint8_t>(row.digit));
        }
        return row.digit == '5' ? 0 : Code(row.scan, 0);
    }
    return 0;
}

}  // namespace host
