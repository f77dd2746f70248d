/*
 * Parses the host's command line into its options and prints the help and the manual page. One
 * table drives all of it: the parser looks up each name there to learn whether a value follows,
 * and both texts list its rows. Each option is checked and applied as it is met, while rules that
 * span several options wait until the whole line is read. The first argument that is not an option
 * ends the host's part, and the rest goes to the program unchanged. The first error stops the
 * parse and comes back as text.
 */
#include "host/options.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace host {

namespace {

// Joins a table row to its case in Apply. A new option needs a value here, a row in the table and
// a case there.
enum class Option {
    Disk,
    BadSectors,
    FailVerify,
    DryRun,
    Journal,
    Undo,
    Force,
    XmsKb,
    NoLba,
    NoXms,
    LowKb,
    NoVga,
    NoMouse,
    DosVersion,
    Windows,
    DataDir,
    Headless,
    Scale,
    Keys,
    Script,
    Shots,
    Log,
    Report,
    QuitAfterWrite,
    Help,
    Version,
};

struct OptionRow {
    std::string_view name;
    Option option;
    // Decides whether the parser may take the next argument as the value, and whether an `=` after
    // the name is an error.
    bool takesValue;
    // A leading '=' makes the help show the value joined to the name, as in
    // `--windows=enhanced|standard`. It must not be empty where `takesValue` is set, because its
    // first character is read without a check.
    std::string_view valueName;  // for the help text
    std::string_view help;
};

// The order of the rows is the order in the help and the manual page; lookup does not depend on
// it.
constexpr OptionRow optionTable[] = {
    {"--disk", Option::Disk, true, "PATH[:C/H/S]",
     "a BIOS hard disk (80h, 81h, ... in order): image file or block device"},
    {"--bad-sectors", Option::BadSectors, true, "DISK:LBA[-LBA]",
     "sectors whose reads and writes fail (DISK 0 = first --disk)"},
    {"--fail-verify", Option::FailVerify, true, "DISK:LBA[-LBA]", "sectors whose verify fails"},
    {"--dry-run", Option::DryRun, false, "", "keep every write in memory; the disks stay untouched"},
    {"--journal", Option::Journal, true, "FILE", "save each sector's old content before it is first overwritten"},
    {"--undo", Option::Undo, true, "FILE", "put back every sector saved in a journal, then stop"},
    {"--force", Option::Force, false, "", "with --undo: restore the intact records over damage and later changes"},
    {"--xms-kb", Option::XmsKb, true, "N", "capacity of the XMS driver in KB (default 4193216)"},
    {"--no-lba", Option::NoLba, false, "", "a BIOS without the disk extensions (INT 13h 41h-48h)"},
    {"--no-xms", Option::NoXms, false, "", "no XMS driver"},
    {"--low-kb", Option::LowKb, true, "N", "conventional memory for the far heap in KB (default 600)"},
    {"--no-vga", Option::NoVga, false, "", "the video BIOS reports no VGA"},
    {"--no-mouse", Option::NoMouse, false, "", "no mouse driver"},
    {"--dos-version", Option::DosVersion, true, "N", "DOS major version (default 6)"},
    {"--windows", Option::Windows, true, "=enhanced|standard", "answer the Windows check as if Windows ran"},
    {"--data-dir", Option::DataDir, true, "DIR", "the DOS current directory with TORVAXMS.GRP, .DAT and .IDX"},
    {"--headless", Option::Headless, false, "", "no window (the default when no display can be opened)"},
    {"--scale", Option::Scale, true, "N", "window scale, 1 to 8 (default 2)"},
    {"--keys", Option::Keys, true, "LIST", "scripted input, tokens separated by commas"},
    {"--script", Option::Script, true, "FILE", "scripted input from a file, tokens separated by commas or new lines"},
    {"--shots", Option::Shots, true, "DIR", "a numbered PNG of the screen each time the program waits for input"},
    {"--log", Option::Log, true, "FILE", "the session log, JSON Lines"},
    {"--report", Option::Report, true, "FILE", "the closing report of the run as one JSON object"},
    {"--quit-after-write", Option::QuitAfterWrite, true, "N",
     "tests: after the Nth sector write, close the window (or send SIGTERM headless)"},
    {"--help", Option::Help, false, "", "this text"},
    {"--version", Option::Version, false, "", "the host's version"},
};

// Only the full name matches, so abbreviations are unknown options. The row lives in the constant
// table, so the pointer stays valid.
const OptionRow* FindRow(std::string_view name) {
    for (const OptionRow& row : optionTable) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// A whole decimal number, or hexadecimal with 0x, with nothing after it.
std::optional<uint64_t> ParseNumber(std::string_view text, bool allowHex) {
    int base = 10;
    // A bare "0x" does not pass the length test; it is then read as decimal and fails at the 'x'.
    if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Both tests are needed: the error code catches overflow and text without a leading digit, the
    // end pointer catches trailing characters such as the 'k' in "64k". Signs and leading blanks
    // fail too, as from_chars accepts neither for an unsigned value.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Both limits are included, and hexadecimal is not accepted. `value` changes only on success.
bool NumberInRange(std::string_view text, uint64_t low, uint64_t high, uint64_t& value) {
    const auto parsed = ParseNumber(text, false);
    if (!parsed || *parsed < low || *parsed > high) {
        return false;
    }
    value = *parsed;
    return true;
}

// PATH[:C/H/S].  A colon belongs to the path unless three numbers follow it.
bool ParseDisk(std::string_view text, pc::DiskSpec& spec, std::string& error) {
    // The last colon is the one that can begin a geometry, so "a:b.img:1024/16/63" gives the path
    // "a:b.img" and 1024 cylinders, 16 heads and 63 sectors.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view tail = text.substr(colon + 1);
        const size_t slash1 = tail.find('/');
        const size_t slash2 = slash1 == std::string_view::npos ? slash1 : tail.find('/', slash1 + 1);
        if (slash2 != std::string_view::npos) {
            const auto c = ParseNumber(tail.substr(0, slash1), false);
            const auto h = ParseNumber(tail.substr(slash1 + 1, slash2 - slash1 - 1), false);
            // The third number takes everything after the second slash. A tail such as "1/2/3/4"
            // therefore fails to parse, and the whole text stays a path.
            const auto s = ParseNumber(tail.substr(slash2 + 1), false);
            if (c && h && s) {
                // The BIOS reports at most 1024 cylinders, 255 heads and 63
                // sectors a track.
                if (*c < 1 || *c > 1024 || *h < 1 || *h > 255 || *s < 1 || *s > 63) {
                    // Three well-formed numbers are taken as a geometry even when they are out of
                    // range, so this is an error and not a return to reading the text as a path.
                    // The check also makes the narrowing to 16 bits below lossless.
                    error = "geometry " + std::string(tail) + " out of range (C 1-1024, H 1-255, S 1-63)";
                    return false;
                }
                spec.geometry =
                    pc::DiskGeometry{static_cast<uint16_t>(*c), static_cast<uint16_t>(*h), static_cast<uint16_t>(*s)};
                text = text.substr(0, colon);
            }
        }
    }
    // Also reached by a geometry without a path, such as ":100/16/63", since the tail has been cut
    // off by now.
    if (text.empty()) {
        error = "no path given";
        return false;
    }
    spec.path = std::string(text);
    return true;
}

// DISK:LBA[-LBA], DISK the disk's place among the --disk options (0 for the
// first) or its BIOS number (0x80 or 80h).
bool ParseRange(std::string_view text, pc::SectorRange& range, std::string& error) {
    // Neither a disk number nor a sector number contains a colon, so the first one divides them; a
    // second one makes the sector number fail to parse.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "expected DISK:LBA[-LBA]";
        return false;
    }
    std::string_view disk = text.substr(0, colon);
    std::optional<uint64_t> number;
    bool bios = false;
    if (disk.size() > 1 && (disk.back() == 'h' || disk.back() == 'H')) {
        // The suffix is turned into the prefix that ParseNumber knows: "80h" is read as "0x80".
        number = ParseNumber("0x" + std::string(disk.substr(0, disk.size() - 1)), true);
        bios = true;
    } else if (disk.size() > 2 && disk[0] == '0' && (disk[1] == 'x' || disk[1] == 'X')) {
        number = ParseNumber(disk, true);
        bios = true;
    } else {
        number = ParseNumber(disk, false);
    }
    // Both forms end up in the range 0 to 127. A plain number stops at 7Fh, so a decimal 128 is
    // refused and not taken for BIOS number 80h.
    if (!number || (bios && (*number < 0x80 || *number > 0xFF)) || (!bios && *number > 0x7F)) {
        error = "bad disk '" + std::string(disk) + "' (0 = the first --disk, or a BIOS number 80h..)";
        return false;
    }
    // BIOS number 81h becomes 1, the second --disk. Whether that disk was given is checked once
    // all options are read.
    range.disk = static_cast<int>(bios ? *number - 0x80 : *number);

    std::string_view lbas = text.substr(colon + 1);
    const size_t dash = lbas.find('-');
    const auto first = ParseNumber(lbas.substr(0, dash), true);
    // A single sector is a range whose ends are equal: "0:63" gives 63 to 63. Without a dash, the
    // substr above takes the whole text, because its length is then npos. Both ends may be
    // hexadecimal with 0x.
    const auto last = dash == std::string_view::npos ? first : ParseNumber(lbas.substr(dash + 1), true);
    // The bounds are tested while the numbers still have 64 bits; after the casts below, a too
    // large number would have wrapped to a valid-looking one.
    if (!first || !last || *first > UINT32_MAX || *last > UINT32_MAX) {
        error = "bad sector number in '" + std::string(lbas) + "'";
        return false;
    }
    // The last sector belongs to the range, so equal ends are allowed.
    if (*first > *last) {
        error = "sector range '" + std::string(lbas) + "' runs backwards";
        return false;
    }
    range.first = static_cast<uint32_t>(*first);
    range.last = static_cast<uint32_t>(*last);
    return true;
}

// Applies one option; false with `error` set when its value is not usable.
bool Apply(const OptionRow& row, const std::string& value, HostOptions& options, std::string& error) {
    // --keys alone accepts an empty value, which is stored as an empty list; for the others it is
    // refused here, before their own parsing.
    if (row.takesValue && value.empty() && row.option != Option::Keys) {
        error = "the value is empty";
        return false;
    }
    uint64_t n = 0;
    switch (row.option) {
        case Option::Disk: {
            pc::DiskSpec spec;
            if (!ParseDisk(value, spec, error)) {
                return false;
            }
            // The position in this list is the disk number that the sector ranges refer to, so the
            // order of the --disk options matters.
            options.disks.disks.push_back(std::move(spec));
            return true;
        }
        case Option::BadSectors:
        case Option::FailVerify: {
            pc::SectorRange range;
            // One parser serves both options; the row then decides which list receives the range.
            // Repeating either option adds ranges.
            if (!ParseRange(value, range, error)) {
                return false;
            }
            (row.option == Option::BadSectors ? options.disks.badSectors : options.disks.failVerify).push_back(range);
            return true;
        }
        case Option::DryRun: options.disks.dryRun = true; return true;
        case Option::Journal: options.disks.journal = value; return true;
        case Option::Undo: options.undoFile = value; return true;
        case Option::Force: options.force = true; return true;
        case Option::XmsKb:
            // The driver counts kilobytes in 32 bits.
            if (!NumberInRange(value, 0, 4194303, n)) {
                error = "expected kilobytes from 0 to 4194303";
                return false;
            }
            options.machine.xmsKb = static_cast<uint32_t>(n);
            return true;
        case Option::NoLba: options.machine.diskExtensions = false; return true;
        case Option::NoXms: options.machine.xms = false; return true;
        case Option::LowKb:
            if (!NumberInRange(value, 0, 640, n)) {
                error = "expected kilobytes from 0 to 640";
                return false;
            }
            options.machine.lowKb = static_cast<uint32_t>(n);
            return true;
        case Option::NoVga: options.machine.vga = false; return true;
        case Option::NoMouse: options.machine.mouse = false; return true;
        case Option::DosVersion:
            if (!NumberInRange(value, 1, 255, n)) {
                error = "expected a major version from 1 to 255";
                return false;
            }
            options.machine.dosVersion = static_cast<uint8_t>(n);
            return true;
        case Option::Windows:
            if (value == "enhanced") {
                options.machine.windows = pc::WindowsMode::Enhanced;
            } else if (value == "standard") {
                options.machine.windows = pc::WindowsMode::Standard;
            } else {
                error = "expected enhanced or standard";
                return false;
            }
            return true;
        case Option::DataDir: options.machine.dataDir = value; return true;
        case Option::Headless: options.headless = true; return true;
        case Option::Scale:
            if (!NumberInRange(value, 1, 8, n)) {
                error = "expected a scale from 1 to 8";
                return false;
            }
            options.scale = static_cast<int>(n);
            return true;
        // --keys and --script share one list, which keeps their order on the command line. The
        // flag tells whether the text is a file name (true) or the tokens themselves (false).
        case Option::Keys: options.scripts.push_back(ScriptSource{false, value}); return true;
        case Option::Script: options.scripts.push_back(ScriptSource{true, value}); return true;
        case Option::Shots: options.shotsDir = value; return true;
        case Option::Log: options.logFile = value; return true;
        case Option::Report: options.reportFile = value; return true;
        case Option::QuitAfterWrite:
            if (!NumberInRange(value, 1, UINT32_MAX, n)) {
                error = "expected a write number from 1";
                return false;
            }
            options.quitAfterWrite = n;
            return true;
        case Option::Help: options.help = true; return true;
        case Option::Version: options.version = true; return true;
    }
    // Every case above returns, so this is reached only by a value outside the enumeration.
    return false;
}

ParseResult Fail(std::string text) { return ParseResult{false, std::move(text)}; }

}  // namespace

// Fills `options` from scratch, so nothing of an earlier parse survives. On failure it holds
// whatever was applied before the error, and only the result tells whether it may be used. For
// options that store a single value, a later one replaces an earlier one.
ParseResult ParseOptions(const std::vector<std::string>& arguments, HostOptions& options,
                         const std::string& defaultDataDir) {
    options = HostOptions{};
    options.machine.dataDir = defaultDataDir;
    size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The separator itself is skipped, so the program does not see it. What follows belongs to
        // the program even if it begins with dashes.
        if (argument == "--") {
            ++i;
            break;
        }
        // Tests for the prefix, since a search backwards from position 0 can match only there. An
        // argument with a single dash, such as "-x", therefore already starts the program's part.
        if (argument.rfind("--", 0) != 0) {
            break;  // the program's command line begins here
        }
        // The first '=' divides name and value, so the value may contain more of them. Without
        // one, npos makes the name the whole argument.
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const OptionRow* row = FindRow(name);
        if (row == nullptr) {
            return Fail("unknown option '" + name + "'");
        }
        std::string value;
        if (!row->takesValue) {
            if (equals != std::string::npos) {
                return Fail("option " + name + " takes no value");
            }
        } else if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken as it is, even if it looks like an option: "--log
            // --headless" names a log file "--headless". Advancing `i` keeps it from being read
            // again as an option.
            value = arguments[++i];
        } else {
            // Drops the '=' that marks the joined form in the help, so the message shows only the
            // value's name.
            const std::string_view valueName = row->valueName.substr(row->valueName.front() == '=' ? 1 : 0);
            return Fail("option " + name + " needs a value (" + std::string(valueName) + ")");
        }
        std::string error;
        if (!Apply(*row, value, options, error)) {
            return Fail("option " + name + " '" + value + "': " + error);
        }
    }
    // `i` stands at the first argument that is not the host's. When all were options it equals the
    // size, and the list is empty.
    options.programArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());

    // Runs only after the loop because --bad-sectors may come before the --disk it refers to. With
    // two disks, the valid numbers are 0 and 1.
    const auto checkRanges = [&](const std::vector<pc::SectorRange>& ranges, std::string_view name) {
        for (const pc::SectorRange& range : ranges) {
            if (static_cast<size_t>(range.disk) >= options.disks.disks.size()) {
                return Fail("option " + std::string(name) + ": there is no disk " + std::to_string(range.disk) + " (" +
                            std::to_string(options.disks.disks.size()) + " --disk given)");
            }
        }
        return ParseResult{true, {}};
    };
    // Help and version skip the checks between options, so they work beside an otherwise
    // incomplete line. An unknown option or a bad value has already failed in the loop.
    if (options.help || options.version) {
        return ParseResult{true, {}};
    }
    if (ParseResult r = checkRanges(options.disks.badSectors, "--bad-sectors"); !r.ok) {
        return r;
    }
    if (ParseResult r = checkRanges(options.disks.failVerify, "--fail-verify"); !r.ok) {
        return r;
    }
    if (!options.undoFile.empty() && (!options.disks.disks.empty() || !options.programArguments.empty())) {
        // The journal names its own disks; a run and an undo in one go
        // would leave it unclear which comes first.
        return Fail("--undo restores a journal on its own; give it without disks or program arguments");
    }
    // Comes after the check of --undo itself, so here an empty file name means that the option was
    // not given.
    if (options.force && options.undoFile.empty()) {
        return Fail("--force goes only with --undo");
    }
    return ParseResult{true, {}};
}

namespace {

// Plain text shared by the help and the manual page; the latter escapes it for roff, so no roff
// markup belongs here.
constexpr std::string_view scriptTokensText =
    "Script tokens: esc enter up down left right tab space backspace, a single\n"
    "character, key:0xHHHH, click:X,Y, rclick:X,Y, move:X,Y, shot:NAME.\n";

constexpr std::string_view exitStatusText =
    "Exit status: 0 when the run ended normally; 1 when the start failed, an undo\n"
    "was refused, or the data files are not the ones this build made; 2 for a\n"
    "bad command line, a refused disk (cannot be opened, given twice, mounted or\n"
    "its mounts unknown, in use by another run) or a refused journal, log or\n"
    "report (cannot be written, or is one of the disks); 3 when a headless run's\n"
    "input script ran out; 4 when no cluster size fits the volume; 5 when a step\n"
    "failed or a write was refused and the run ended there.\n";

// The option and its value as the help shows them: "--disk PATH[:C/H/S]".
std::string OptionWithValue(const OptionRow& row) {
    std::string text(row.name);
    if (row.takesValue) {
        if (row.valueName.front() != '=') {
            text += ' ';
        }
        text += row.valueName;
    }
    return text;
}

// Text for roff: a backslash, and a dash that is a minus sign, escaped;
// a line that would begin with a dot or a quote is kept from being read as
// a request.
std::string Roff(std::string_view text) {
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        // The escape prints nothing but moves the dot or quote away from the start of the line,
        // where roff would take it for a request. Elsewhere in a line both characters are
        // ordinary.
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // "--disk" becomes "\-\-disk", which keeps the dashes as minus signs in the formatted
            // page.
            out += "\\-";
        } else {
            out += c;
        }
        // Updated after each character, so the guard applies to every line of a text with several
        // lines.
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

std::string HelpText() {
    std::string text =
        "usage: torvalite [machine options] [--] [program arguments]\n"
        "       torvalite --undo FILE [--force]\n"
        "\n"
        "Runs the repair wizard on an emulated PC.  The first argument that does not\n"
        "begin with --, and everything after --, is the program's own command line\n"
        "(mb <size>: megabytes for the diagnostic partition).\n"
        "\n"
        "Machine options (a value may also follow the option as --option=VALUE):\n";
    for (const OptionRow& row : optionTable) {
        std::string left = "  " + OptionWithValue(row);
        // The descriptions start in column 32, counted from 0. A shorter left part is padded,
        // which leaves at least one space; one of 32 or more characters gets its own line, and the
        // description goes below it.
        if (left.size() < 32) {
            left.resize(32, ' ');
        } else {
            left += "\n" + std::string(32, ' ');
        }
        text += left + std::string(row.help) + "\n";
    }
    text += "\n" + std::string(scriptTokensText) + "\n" + std::string(exitStatusText);
    return text;
}

// The literals written here already carry roff markup and must not go through Roff, which would
// escape their backslashes and print the markup as text. Plain text and the table's strings do go
// through it.
std::string ManPage() {
    std::string page =
        ".TH TORVALITE 1 \"\" \"" + Roff(versionText) +
        "\" \"User Commands\"\n"
        ".SH NAME\n"
        "torvalite \\- a repair wizard for FAT disks, on an emulated PC\n"
        ".SH SYNOPSIS\n"
        ".B torvalite\n"
        "[\\fImachine options\\fR] [\\fB\\-\\-\\fR] [\\fIprogram arguments\\fR]\n"
        ".br\n"
        ".B torvalite \\-\\-undo\n"
        "\\fIFILE\\fR [\\fB\\-\\-force\\fR]\n"
        ".SH DESCRIPTION\n" +
        Roff(
            "Runs the repair wizard for PC hard disks with FAT12, FAT16 and FAT32 volumes on an emulated PC: "
            "each --disk (an image file or a block device) becomes a BIOS hard disk. The first argument that "
            "does not begin with --, and everything after --, is the program's own command line "
            "(mb <size>: megabytes for the diagnostic partition).\n") +
        ".SH OPTIONS\n";
    for (const OptionRow& row : optionTable) {
        // Each option becomes a tagged paragraph: the line after .TP is the tag, and the next one
        // is the indented description.
        page += ".TP\n.B " + Roff(OptionWithValue(row)) + "\n" + Roff(row.help) + "\n";
    }
    page += ".SH INPUT SCRIPTS\n" + Roff(scriptTokensText) + ".SH EXIT STATUS\n" + Roff(exitStatusText) +
            ".SH FILES\n" +
            Roff(
                "TORVAXMS.GRP, TORVAXMS.DAT and TORVAXMS.IDX, the pictures and the message texts, are read "
                "from --data-dir, by default from share/torvalite beside the installed program.\n");
    return page;
}

}  // namespace host
