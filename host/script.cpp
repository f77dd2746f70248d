/*
 * Turns the text of a script into a list of input items and plays such a list into the emulated
 * machine. ParseScript cuts the text into tokens, Token and its helpers make one ScriptItem of
 * each, and the items are handed over only when every token was good. ScriptFeed walks its list
 * with next_, which only moves forward: a wait of the program takes items up to and including the
 * first key or click. A quit request, once seen, goes ahead of the items still left, and
 * inputSinceShot_ ties the numbered pictures to the input given.
 */
#include "host/script.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "host/keys.h"
#include "host/quit.h"
#include "host/screen.h"

namespace host {

namespace {

struct NamedKey {
    std::string_view name;
    uint16_t code;
};
// The names are in lower case because Token looks them up with the lowered token, so "ESC" and
// "Esc" both find "esc".
constexpr NamedKey namedKeys[] = {
    {"esc", key::Esc},   {"enter", key::Enter}, {"up", key::Up},
    {"down", key::Down}, {"left", key::Left},   {"right", key::Right},
    {"tab", key::Tab},   {"space", key::Space}, {"backspace", key::Backspace},
};

// Changes byte for byte and keeps the length; Token relies on this when it uses the place of a
// colon in the lowered copy to cut the original.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// '\r' counts as blank so that lines ending in CR LF parse; '\n' does not, since ParseScript has
// already cut there.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The trimmed text must be a number to its last character: "12x" stops from_chars early and fails,
// as does a number too large for int. `value` may have been written even when the range check then
// fails, so callers use it only on true.
bool Decimal(std::string_view text, int low, int high, int& value) {
    text = Trim(text);
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value >= low && value <= high;
}

// X,Y of the 640x480 screen.
bool Point(std::string_view text, ScriptItem& item, std::string& why) {
    const size_t comma = text.find(',');
    int x = 0, y = 0;
    if (comma == std::string_view::npos || !Decimal(text.substr(0, comma), 0, 639, x) ||
        !Decimal(text.substr(comma + 1), 0, 479, y)) {
        why = "expected X,Y with X 0-639 and Y 0-479";
        return false;
    }
    item.x = static_cast<int16_t>(x);
    item.y = static_cast<int16_t>(y);
    return true;
}

bool ShotName(std::string_view name, ScriptItem& item, std::string& why) {
    // A plain file name inside the shots folder, never a path out of it.
    bool plain = !name.empty() && name.size() <= 100 && name.front() != '.';
    for (char c : name) {
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    }
    if (!plain) {
        why = "expected a file name of letters, digits, '-', '_' and '.'";
        return false;
    }
    item.name = std::string(name);
    // The ending is compared without case: "menu" becomes "menu.png", while "menu.PNG" stays as it
    // is.
    if (Lower(name).ends_with(".png") == false) {
        item.name += ".png";
    }
    return true;
}

// Tries a single character first, then the named keys, then the verbs with a colon. On false
// `item` may be half filled; ParseScript drops it then.
bool Token(std::string_view token, ScriptItem& item, std::string& why) {
    if (token.size() == 1) {
        // The character goes in with its case kept, unlike the names and verbs below.
        const uint16_t code = CharacterKeyCode(token[0]);
        if (code == 0) {
            why = "no key types this character";
            return false;
        }
        item = ScriptItem{ScriptItem::Kind::Key, code, 0, 0, {}};
        return true;
    }
    const std::string lower = Lower(token);
    for (const NamedKey& named : namedKeys) {
        if (lower == named.name) {
            item = ScriptItem{ScriptItem::Kind::Key, named.code, 0, 0, {}};
            return true;
        }
    }
    const size_t colon = lower.find(':');
    const std::string verb = lower.substr(0, colon);
    // Cut from the token as written, not from the lowered copy, so "SHOT:Menu" still names
    // Menu.png.
    const std::string_view argument = colon == std::string::npos ? std::string_view{} : token.substr(colon + 1);
    if (colon != std::string::npos && verb == "key") {
        const std::string_view hex = Trim(argument);
        unsigned value = 0;
        // "0x" and one to four digits, so the value fits the 16 bits of a key code. from_chars
        // takes no "0x" of its own, hence the start at the third character.
        if (hex.size() < 3 || hex.size() > 6 || hex[0] != '0' || (hex[1] != 'x' && hex[1] != 'X')) {
            why = "expected key:0xHHHH";
            return false;
        }
        const auto [end, ec] = std::from_chars(hex.data() + 2, hex.data() + hex.size(), value, 16);
        if (ec != std::errc{} || end != hex.data() + hex.size()) {
            why = "expected key:0xHHHH";
            return false;
        }
        item = ScriptItem{ScriptItem::Kind::Key, static_cast<uint16_t>(value), 0, 0, {}};
        return true;
    }
    if (colon != std::string::npos && (verb == "click" || verb == "rclick" || verb == "move")) {
        item = ScriptItem{};
        item.kind = verb == "move" ? ScriptItem::Kind::Move : ScriptItem::Kind::Click;
        item.code = verb == "rclick" ? 2 : verb == "click" ? 1 : 0;
        return Point(argument, item, why);
    }
    if (colon != std::string::npos && verb == "shot") {
        item = ScriptItem{};
        item.kind = ScriptItem::Kind::Shot;
        return ShotName(Trim(argument), item, why);
    }
    why = "unknown token";
    return false;
}

}  // namespace

// Empty tokens are skipped, so blank lines and a comma at the end of a line do no harm. The line
// number appears in the error only when the text has more than one line.
bool ParseScript(std::string_view text, std::vector<ScriptItem>& items, std::string& error) {
    size_t line = 1;
    size_t position = 0;
    const bool lines = text.find('\n') != std::string_view::npos;
    std::vector<ScriptItem> parsed;
    while (position <= text.size()) {
        size_t end = text.find_first_of(",\n", position);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view token = Trim(text.substr(position, end - position));
        // The points of click:, rclick: and move: hold a comma of their own.
        const std::string lower = Lower(token.substr(0, 7));
        const bool point = lower.starts_with("click:") || lower.starts_with("rclick:") || lower.starts_with("move:");
        // Takes in the second number when the token was cut at the point's own comma. In
        // "click:10,20,enter" the first cut gives "click:10"; the next separator is at 11, so the
        // token becomes "click:10,20" and parsing goes on at "enter". A line end is not joined
        // over.
        if (point && token.find(',') == std::string_view::npos && end < text.size() && text[end] == ',') {
            size_t next = text.find_first_of(",\n", end + 1);
            if (next == std::string_view::npos) {
                next = text.size();
            }
            token = Trim(text.substr(position, next - position));
            end = next;
        }
        if (!token.empty()) {
            ScriptItem item;
            std::string why;
            if (!Token(token, item, why)) {
                error = "bad input token '" + std::string(token) + "'" +
                        (lines ? " on line " + std::to_string(line) : std::string()) + ": " + why;
                return false;
            }
            parsed.push_back(std::move(item));
        }
        if (end < text.size() && text[end] == '\n') {
            ++line;
        }
        position = end + 1;
    }
    // Reached only when all tokens parsed, so a bad script leaves `items` as it was.
    items.insert(items.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
    return true;
}

// `live` and `signals` may be null, and neither is owned: both must outlive the feed.
ScriptFeed::ScriptFeed(std::vector<ScriptItem> items, std::string shotsDir, LiveInput* live, TextOut err,
                       QuitSignals* signals)
    : items_(std::move(items)), shotsDir_(std::move(shotsDir)), live_(live), err_(err), signals_(signals) {}

// Once true, quit_ stays true and the sources are not asked again.
bool ScriptFeed::LookForQuit() {
    quit_ = quit_ || (signals_ != nullptr && signals_->Arrived()) || (live_ != nullptr && live_->CloseRequested());
    return quit_;
}

void ScriptFeed::AnswerQuit(pc::Emulator& machine) {
    if (live_ != nullptr) {
        live_->Show(machine);  // the window stays drawn; its input is no longer taken
    }
    // The first answer is Esc, as lastQuitKey_ starts at 0. If a box came up after that Esc, the
    // next wait gets 'y'; if none did, Esc again. After a 'y' the turn goes back to Esc.
    const uint16_t code = lastQuitKey_ == key::Esc && !boxSinceQuitKey_ ? CharacterKeyCode('y') : key::Esc;
    machine.PushKey(code);
    lastQuitKey_ = code;
    boxSinceQuitKey_ = false;
    inputSinceShot_ = true;
}

void ScriptFeed::Shot(const pc::Emulator& machine, const std::string& name) {
    const std::filesystem::path folder =
        shotsDir_.empty() ? std::filesystem::path(".") : std::filesystem::path(shotsDir_);
    std::string error;
    if (!SaveScreen(machine, (folder / name).string(), error)) {
        // A missing picture is no reason to break off a repair half done.
        err_ << "torvalite: " << error << "\n";
    }
}

// The order matters: the numbered picture shows the screen before this wait's input changes it,
// and the quit check comes before any script item is used up.
void ScriptFeed::Waiting(pc::Emulator& machine) {
    if (!shotsDir_.empty() && inputSinceShot_) {
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "%04d.png", ++numberedShots_);
        Shot(machine, name.data());
        inputSinceShot_ = false;
    }
    if (LookForQuit()) {
        AnswerQuit(machine);
        return;
    }
    if (live_ != nullptr && next_ < items_.size()) {
        live_->Show(machine);
    }
    // A key or a click ends the wait, so the program gets one input at a time; moves and shots are
    // carried out on the way to it. If they use up the script, the same wait goes on to the window
    // below.
    while (next_ < items_.size()) {
        const ScriptItem& item = items_[next_++];
        switch (item.kind) {
            case ScriptItem::Kind::Key:
                machine.PushKey(item.code);
                inputSinceShot_ = true;
                return;
            case ScriptItem::Kind::Click:
                machine.MouseClick(item.x, item.y, item.code);
                inputSinceShot_ = true;
                return;
            case ScriptItem::Kind::Move: machine.MouseMove(item.x, item.y); break;
            case ScriptItem::Kind::Shot: Shot(machine, item.name); break;
        }
    }
    if (live_ == nullptr) {
        throw pc::InputExhausted{};
    }
    if (live_->Waiting(machine)) {
        inputSinceShot_ = true;
    }
}

void ScriptFeed::ButtonHeld(pc::Emulator& machine) {
    if (live_ != nullptr) {
        live_->ButtonHeld(machine);
    }
}

void ScriptFeed::Busy(pc::Emulator& machine) {
    // Long work shows its progress in the window.  Keys and clicks made
    // meanwhile are not taken, so that nothing typed ahead answers a
    // question the user has not seen yet.
    if (live_ != nullptr) {
        live_->Show(machine);
    }
}

}  // namespace host
