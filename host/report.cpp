#include "host/report.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "app/context.h"
#include "app/partition_entries.h"
#include "app/step1.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "platform/output_file.h"
#include "platform/seam.h"

namespace host {

namespace {

// ------------------------------------------------- reading the events back
// The events are the machine's own JSON text: flat objects whose string
// values escape their quotes, so that `"key":` is found only as a key.

// The first `"key":` of the object is looked for as the key itself with its
// quotes around it, so that no pattern is made for each look-up: a disk's
// `write` events come one a sector written.
std::optional<std::string_view> RawValue(std::string_view object, std::string_view key) {
    for (size_t at = object.find(key); at != std::string_view::npos; at = object.find(key, at + 1)) {
        const std::string_view after = object.substr(at + key.size());
        if (at > 0 && object[at - 1] == '"' && after.starts_with("\":")) {
            return after.substr(2);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<long long> EventNumber(std::string_view object, std::string_view key) {
    const auto raw = RawValue(object, key);
    if (!raw) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), value);
    if (ec != std::errc{}) {
        return std::nullopt;  // null, or not a number
    }
    return value;
}

std::string EventText(std::string_view object, std::string_view key) {
    const auto raw = RawValue(object, key);
    if (!raw || raw->empty() || raw->front() != '"') {
        return {};
    }
    std::string text;
    for (size_t i = 1; i < raw->size() && (*raw)[i] != '"'; ++i) {
        char c = (*raw)[i];
        if (c == '\\' && i + 1 < raw->size()) {
            c = (*raw)[++i];
            if (c == 'n' || c == 't' || c == 'r') {
                c = ' ';
            } else if (c == 'u') {
                i += 4;  // a control character: nothing to show
                continue;
            }
        }
        text.push_back(c);
    }
    return text;
}

namespace {

// The box that says a disk could not be read past cylinder 1023, without
// the disk extensions.
constexpr long long cylinderLimitBox = 52;

bool IsEvent(std::string_view json, std::string_view name) {
    constexpr std::string_view opening = "{\"event\":\"";
    return json.starts_with(opening) && json.substr(opening.size()).starts_with(name) &&
           json.substr(opening.size() + name.size()).starts_with('"');
}

// ------------------------------------------------------ words for the user

// The status words and kinds are the program's own numbers, as the
// `drives` event reports them.
bool IsFatKind(int kind) { return kind == KindStdDos || kind == KindWin95 || kind == KindFat32; }

std::string KindName(int kind) {
    switch (kind) {
        case KindStdDos: return "STD DOS";
        case KindWin95: return "WIN 95";
        case KindFat32: return "FAT 32";
        default: return "no FAT volume";
    }
}

// Boot faults that move nothing of a record whose layout the disk shows,
// in words, in the order they are told.
struct KeptBootFault {
    uint32_t bits;
    const char* words;
};
constexpr KeptBootFault keptBootFaults[] = {
    {BootFault::jump, "boot jump"},
    {BootFault::typeField, "type field"},
    {BootFault::ioName | BootFault::msdosName | BootFault::mark, "boot code marks"},
    {BootFault::driveNumber, "drive number"},
    {BootFault::extendedSignature, "extended boot signature"},
    {BootFault::sectorsPerTrack | BootFault::heads, "disk geometry fields"},
    {BootFault::reservedSectors, "reserved sector count"},
    {BootFault::clusterSizeForVolume | BootFault::clusterSizeValue, "cluster size"},
    {BootFault::sectorSignature, "sector end marks"},
    {BootFault::fat32EntryCount, "FAT size"},
};
constexpr uint32_t KeptBootFaultBits() {
    uint32_t bits = 0;
    for (const KeptBootFault& f : keptBootFaults) {
        bits |= f.bits;
    }
    return bits;
}
static_assert(KeptBootFaultBits() == BootFaultsKeptWhereTheDiskShowsTheLayout,
              "every boot fault a sound record keeps has its words");

// A boot record STEP 1 judged damaged but kept as read: it replaces bit 30
// by bit 31 on every record it rebuilds or mends, so one that still has bit
// 30 is one whose layout the disk showed.  Where all its faults are among
// those that move nothing on such a record, it is sound and the faults are
// only differences from a usual record: "the boot record is sound, with its
// drive number and boot code marks left as they are".  Empty otherwise.
std::string KeptBootRecordVerdict(uint32_t bootStatus) {
    constexpr uint32_t faultBits = (1u << 29) - 1;
    const uint32_t faults = bootStatus & faultBits;
    if ((bootStatus & (StatusDamaged | StatusRebuilt)) != StatusDamaged || faults == 0 ||
        (faults & ~KeptBootFaultBits()) != 0) {
        return {};
    }
    std::vector<const char*> differences;
    for (const KeptBootFault& f : keptBootFaults) {
        if ((faults & f.bits) != 0) {
            differences.push_back(f.words);
        }
    }
    std::string text = "the boot record is sound, with its ";
    for (size_t i = 0; i < differences.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == differences.size() ? " and " : ", ") + std::string(differences[i]);
    }
    return text + " left as " + (differences.size() == 1 ? "it is" : "they are");
}

// A drive of a partition sector that could not be read: nothing of its
// volume is known, not even that there is none.
bool NotRead(const ReportVolume& v) { return !IsFatKind(v.kind) && PartitionSectorUnread(v.partitionStatus); }

// What the volume is, in words.
std::string VolumeName(const ReportVolume& v) {
    if (v.pastCylinderLimit) {
        return "not read whole";
    }
    return NotRead(v) ? "not read" : KindName(v.kind);
}

std::string Verdict(const ReportVolume& v) {
    if (v.pastCylinderLimit) {
        return "its disk could not be read past cylinder 1023 (about 8.4 GB), as this PC's BIOS has no disk "
               "extensions";
    }
    if (NotRead(v)) {
        return "its partition sector could not be read, so nothing behind it was examined";
    }
    if (!IsFatKind(v.kind)) {
        return "left alone";
    }
    std::vector<std::string> phrases;
    bool examined = false;
    struct Word {
        const char* name;
        uint32_t word;
        bool boot;
        ReportVolume::Writes writes;
    };
    // The status words are those STEP 1 left; a structure STEP 3, 4 or 5
    // wrote whole and verified afterwards is told as repaired.
    for (const auto& [name, word, boot, writes] :
         {Word{"partition sector", v.partitionStatus, false, {}},
          Word{"boot record", v.bootStatus, true, v.bootRecordWrites}, Word{"FAT", v.fatStatus, false, v.fatWrites}}) {
        examined = examined || (word & (StatusSound | StatusDamaged | StatusRebuilt)) != 0;
        const bool damaged = (word & StatusDamaged) != 0;
        const bool rebuilt = (word & StatusRebuilt) != 0;
        const bool repaired = writes.written > 0 && writes.failed == 0;
        const std::string kept = boot ? KeptBootRecordVerdict(word) : std::string();
        if (!kept.empty()) {
            phrases.push_back(kept);
        } else if (damaged && repaired) {
            phrases.push_back(std::string("the ") + name + " was damaged and has been repaired");
        } else if (damaged && rebuilt) {
            phrases.push_back(std::string("the ") + name + " is damaged and was rebuilt");
        } else if (damaged) {
            phrases.push_back(std::string("the ") + name + " is damaged");
        } else if (rebuilt) {
            phrases.push_back(std::string("the ") + name + " was rebuilt");
        }
    }
    if (phrases.empty()) {
        return examined ? "sound" : "not examined";
    }
    std::string text;
    for (size_t i = 0; i < phrases.size(); ++i) {
        text += (i == 0 ? "" : ", ") + phrases[i];
    }
    return text;
}

// Why a FAT partition entry no drive was made of was not examined; on a
// disk one of whose partition sectors was rebuilt in memory.
std::string NotExaminedReason(const FatPartitionEntry& e, bool tableRebuilt) {
    if (e.hidden) {
        return "a hidden partition, which this program does not examine";
    }
    if (!e.firstFat) {
        return "this program examines the first FAT partition of each partition table";
    }
    if (tableRebuilt) {
        return "its partition table is damaged and was rebuilt with the volume at another sector";
    }
    return "no drive was made of it";
}

// "FAT 32 (0Ch)", "hidden FAT 16 (16h)".
std::string PartitionTypeName(const ReportPartition& p) {
    constexpr char digits[] = "0123456789ABCDEF";
    return std::string(p.hidden ? "hidden " : "") + "FAT " + std::to_string(p.fatBits) + " (" + digits[p.type >> 4] +
           digits[p.type & 0xF] + "h)";
}

// "STEP 1, STEP 2, STEP 3 (nothing to write)": a step with its outcome
// when that was not plain completion.
std::string StepList(const std::vector<int>& steps, const std::map<int, std::string>& outcomes) {
    if (steps.empty()) {
        return "none";
    }
    std::string text;
    for (size_t i = 0; i < steps.size(); ++i) {
        text += (i == 0 ? "STEP " : ", STEP ") + std::to_string(steps[i]);
        const auto outcome = outcomes.find(steps[i]);
        if (outcome != outcomes.end() && outcome->second != "completed" && outcome->second != "failed") {
            text += " (" + outcome->second + ")";
        }
    }
    return text;
}

std::string Sectors(uint64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

// A path as a shell takes it.
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+:,=@").find(c) != std::string_view::npos;
    });
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string LastLine(const RunSummary& s) {
    if (s.dryRun || s.sectorsWritten == 0) {
        return "nothing was written";
    }
    if (!s.journal.empty()) {
        return "wrote " + Sectors(s.sectorsWritten) + "; to put them back: torvalite --undo " + ShellWord(s.journal);
    }
    return "wrote " + Sectors(s.sectorsWritten) + " (no journal was kept)";
}

// ------------------------------------------------ the volumes' structures

// Where a volume's structures lie, from its boot record as the disk holds
// it at the end of the run.
struct Layout {
    size_t volume = 0;  // its index in the volume list
    uint64_t start = 0;
    uint64_t reservedEnd = 0;  // the boot record area
    uint64_t fatsEnd = 0;      // the FAT copies
    uint64_t end = 0;          // the volume's last sector + 1
    bool known = false;
};

Layout LayoutOf(pc::FixedDisk& disk, uint64_t start) {
    Layout layout;
    layout.start = start;
    layout.end = start + 1;
    if (start >= disk.Sectors()) {
        return layout;
    }
    const std::vector<uint8_t> boot = disk.SectorSeen(static_cast<uint32_t>(start));
    if (boot.size() != pc::SectorBytes || LoadU16(boot.data(), 11) != pc::SectorBytes) {
        return layout;
    }
    const uint32_t reserved = LoadU16(boot.data(), 14);
    const uint32_t fats = boot[16];
    const uint32_t fatSize = LoadU16(boot.data(), 22) != 0 ? LoadU16(boot.data(), 22) : LoadU32(boot.data(), 36);
    const uint32_t total = LoadU16(boot.data(), 19) != 0 ? LoadU16(boot.data(), 19) : LoadU32(boot.data(), 32);
    if (reserved == 0 || fats == 0 || fatSize == 0 || total <= reserved + uint64_t{fats} * fatSize) {
        return layout;
    }
    layout.reservedEnd = start + reserved;
    layout.fatsEnd = layout.reservedEnd + uint64_t{fats} * fatSize;
    layout.end = start + total;
    layout.known = true;
    return layout;
}

// The sector after a volume's last one: as its boot record gives it; where
// the disk shows no layout, up to the next volume of the disk or the disk's
// end.  0 for a volume whose start is not known.
uint64_t VolumeEnd(const std::vector<Layout>& layouts, size_t volume, uint64_t diskSectors) {
    const auto own =
        std::find_if(layouts.begin(), layouts.end(), [volume](const Layout& l) { return l.volume == volume; });
    if (own == layouts.end()) {
        return 0;
    }
    if (own->known) {
        return own->end;
    }
    uint64_t end = diskSectors;
    for (const Layout& l : layouts) {
        if (l.start > own->start) {
            end = std::min(end, l.start);
        }
    }
    return end;
}

struct Structure {
    std::string name;
    const Layout* volume = nullptr;  // null for a partition sector
};

Structure StructureOf(const std::vector<Layout>& layouts, uint64_t lba) {
    for (const Layout& l : layouts) {
        if (lba < l.start || lba >= l.end) {
            continue;
        }
        if (!l.known) {
            return {"boot record", &l};  // only the first sector is known to be the volume's
        }
        if (lba < l.reservedEnd) {
            return {"boot record", &l};
        }
        return {lba < l.fatsEnd ? "FAT copies" : "directory clusters", &l};
    }
    return {"partition sector", nullptr};
}

std::string JsonNumbers(const std::vector<int>& numbers) {
    std::string text = "[";
    for (size_t i = 0; i < numbers.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(numbers[i]);
    }
    return text + "]";
}

}  // namespace

void RunReport::Event(std::string_view json) {
    if (IsEvent(json, "write")) {
        const auto lba = EventNumber(json, "lba");
        writes_.push_back(Write{static_cast<int>(EventNumber(json, "disk").value_or(0)),
                                lba ? std::optional<uint64_t>(static_cast<uint64_t>(*lba)) : std::nullopt,
                                static_cast<uint32_t>(EventNumber(json, "count").value_or(0)),
                                EventText(json, "result") == "ok"});
        ++writeEvents_;
    } else if (IsEvent(json, "box")) {
        cylinderLimitNamed_ = cylinderLimitNamed_ || EventNumber(json, "number") == cylinderLimitBox;
    } else if (IsEvent(json, "step")) {
        steps_.push_back(Step{static_cast<int>(EventNumber(json, "step").value_or(0)),
                              static_cast<int>(EventNumber(json, "result").value_or(0)), EventText(json, "outcome")});
    } else if (IsEvent(json, "drives")) {
        // Each event holds the whole list; the last one is the list as
        // STEP 1 left it.
        volumes_.clear();
        const auto rows = RawValue(json, "drives");
        if (!rows) {
            return;
        }
        size_t at = 0;
        while ((at = rows->find('{', at)) != std::string_view::npos) {
            const size_t end = rows->find('}', at);
            if (end == std::string_view::npos) {
                break;
            }
            const std::string_view row = rows->substr(at, end - at + 1);
            ReportVolume v;
            v.letter = EventText(row, "letter");
            v.disk = static_cast<int>(EventNumber(row, "bios").value_or(0x80) - 0x80);
            if (const auto start = EventNumber(row, "start"); start && *start >= 0) {
                v.start = static_cast<uint64_t>(*start);
            }
            v.kind = static_cast<int>(EventNumber(row, "kind").value_or(0));
            v.partitionStatus = static_cast<uint32_t>(EventNumber(row, "partitionStatus").value_or(0));
            v.bootStatus = static_cast<uint32_t>(EventNumber(row, "bootStatus").value_or(0));
            v.fatStatus = static_cast<uint32_t>(EventNumber(row, "fatStatus").value_or(0));
            volumes_.push_back(std::move(v));
            at = end + 1;
        }
    }
}

void RunReport::ReadPartitionEntries(pc::Emulator& machine) {
    if (partitionEntriesRead_) {
        return;
    }
    partitionEntriesRead_ = true;
    // Partition-status bits that say a sector's entries were not taken as
    // read: a table found from the volumes (sound) or rebuilt in memory,
    // whose links the walk then followed.
    constexpr uint32_t notAsRead = StatusSound | StatusDamaged | StatusRebuilt;
    for (size_t d = 0; d < machine.Disks().size(); ++d) {
        const int disk = static_cast<int>(d);
        int rows = 0;
        bool wholeDisk = false, rebuilt = false;
        std::vector<uint64_t> starts;
        for (const ReportVolume& v : volumes_) {
            if (v.disk != disk) {
                continue;
            }
            ++rows;
            wholeDisk = wholeDisk || v.start == uint64_t{0};
            rebuilt = rebuilt || (v.partitionStatus & notAsRead) != 0;
            if (v.start) {
                starts.push_back(*v.start);
            }
        }
        if (rows == 0) {
            continue;
        }
        disksWalked_.push_back(disk);
        // A volume from sector 0 is a disk without a partition table.
        if (wholeDisk) {
            continue;
        }
        pc::FixedDisk& fixed = *machine.Disks()[d];
        // Without the disk extensions the walk reads no sector past the
        // last cylinder a request can name.
        const uint64_t reach = machine.Config().diskExtensions
                                   ? fixed.Sectors()
                                   : std::min<uint64_t>(fixed.Sectors(), uint64_t{1024} * fixed.Geometry().heads *
                                                                             fixed.Geometry().sectors);
        const auto read = [&fixed, reach](uint32_t lba, uint8_t* sector) {
            uint32_t done = 0;
            return lba < reach && fixed.Read(lba, 1, sector, done) == pc::bios::Ok;
        };
        // Behind a sector rebuilt in memory the walk followed the rebuilt
        // links: only the master boot record is surely one it read as it is.
        const uint32_t sectorsPerCylinder = uint32_t{fixed.Geometry().heads} * fixed.Geometry().sectors;
        for (const FatPartitionEntry& e : ReadFatPartitionEntries(read, sectorsPerCylinder, rebuilt ? 1 : rows)) {
            if (std::find(starts.begin(), starts.end(), uint64_t{e.start}) != starts.end()) {
                continue;  // the volume of a drive
            }
            partitionsNotExamined_.push_back(ReportPartition{disk, e.partition, e.type, e.fatBits, e.hidden, e.start,
                                                             e.sectors, NotExaminedReason(e, rebuilt)});
        }
    }
}

bool RunReport::Failed(const Step& s) {
    // A step that was not passed (STEP 2 left with BAD) or found nothing to
    // repair (STEP 1 on a sound disk) has not failed.
    if (!s.outcome.empty()) {
        return s.outcome == "failed";
    }
    return s.step >= 3 && s.step <= 5 && s.result != 0;
}

bool RunReport::StepFailed() const {
    std::map<int, bool> last;
    for (const Step& s : steps_) {
        last[s.step] = Failed(s);
    }
    return std::any_of(last.begin(), last.end(), [](const auto& s) { return s.second; });
}

RunSummary RunReport::Summarise(pc::Emulator& machine, std::vector<std::string> diskPaths, bool dryRun,
                                const std::string& journal, int exitStatus) const {
    RunSummary s;
    s.diskPaths = std::move(diskPaths);
    s.volumes = volumes_;
    s.disksWalked = disksWalked_;
    s.partitionsNotExamined = partitionsNotExamined_;
    s.dryRun = dryRun;
    s.journal = dryRun ? std::string() : journal;
    s.exitStatus = exitStatus;
    std::map<int, bool> lastFailed;
    for (const Step& step : steps_) {
        if (step.result == 0 &&
            std::find(s.stepsCompleted.begin(), s.stepsCompleted.end(), step.step) == s.stepsCompleted.end()) {
            s.stepsCompleted.push_back(step.step);
        }
        lastFailed[step.step] = Failed(step);
        if (!step.outcome.empty()) {
            s.stepOutcomes[step.step] = step.outcome;
        }
    }
    for (const auto& [step, failed] : lastFailed) {
        if (failed) {
            s.stepsFailed.push_back(step);
        }
    }

    std::map<int, std::vector<Layout>> layouts;
    for (size_t i = 0; i < volumes_.size(); ++i) {
        const ReportVolume& v = volumes_[i];
        const size_t disk = static_cast<size_t>(v.disk);
        if (v.start && disk < machine.Disks().size()) {
            layouts[v.disk].push_back(LayoutOf(*machine.Disks()[disk], *v.start));
            layouts[v.disk].back().volume = i;
        }
    }
    // Without the disk extensions a request names at most 1024 cylinders.
    // Once the program has said that a disk could not be read past them,
    // what lies there was not read: a row on such a disk where no FAT
    // volume was found, and a FAT volume whose sectors reach past the limit
    // (what STEP 1 made of it in memory is no verdict on it).
    if (cylinderLimitNamed_ && !machine.Config().diskExtensions) {
        for (size_t i = 0; i < s.volumes.size(); ++i) {
            ReportVolume& v = s.volumes[i];
            const size_t disk = static_cast<size_t>(v.disk);
            if (disk >= machine.Disks().size()) {
                continue;
            }
            const pc::FixedDisk& d = *machine.Disks()[disk];
            const uint64_t reach = uint64_t{1024} * d.Geometry().heads * d.Geometry().sectors;
            v.pastCylinderLimit =
                IsFatKind(v.kind) ? VolumeEnd(layouts[v.disk], i, d.Sectors()) > reach : d.Sectors() > reach;
        }
    }
    for (const Write& w : writes_) {
        for (uint32_t i = 0; i < std::max<uint32_t>(w.count, 1); ++i) {
            const Structure structure =
                w.lba ? StructureOf(layouts[w.disk], *w.lba + i) : Structure{"sectors outside the disk", nullptr};
            auto it = std::find_if(s.writes.begin(), s.writes.end(), [&](const ReportWrites& r) {
                return r.disk == w.disk && r.structure == structure.name;
            });
            if (it == s.writes.end()) {
                s.writes.push_back(ReportWrites{w.disk, structure.name, 0, 0});
                it = s.writes.end() - 1;
            }
            (w.ok ? it->written : it->failed) += 1;
            if (!dryRun && structure.volume != nullptr && structure.name != "directory clusters") {
                ReportVolume& v = s.volumes[structure.volume->volume];
                ReportVolume::Writes& tally = structure.name == "FAT copies" ? v.fatWrites : v.bootRecordWrites;
                (w.ok ? tally.written : tally.failed) += 1;
            }
            (w.ok ? s.sectorsWritten : s.sectorsFailed) += 1;
        }
    }
    return s;
}

std::string ReportText(const RunSummary& s) {
    std::string text = "torvalite: closing report\n";
    std::vector<int> disks;
    for (size_t d = 0; d < s.diskPaths.size(); ++d) {
        disks.push_back(static_cast<int>(d));
    }
    if (s.volumes.empty()) {
        text += "no disk was examined\n";
    }
    for (const int d : disks) {
        const bool any =
            std::any_of(s.volumes.begin(), s.volumes.end(), [d](const ReportVolume& v) { return v.disk == d; });
        if (!any && s.volumes.empty()) {
            continue;
        }
        text += "disk " + std::to_string(d) + " (" + s.diskPaths[static_cast<size_t>(d)] +
                "):" + (any ? "\n" : " no volume\n");
        for (const ReportVolume& v : s.volumes) {
            if (v.disk != d) {
                continue;
            }
            text += "  " + v.letter + ": " + VolumeName(v) +
                    (v.start ? ", from sector " + std::to_string(*v.start) : std::string()) + ": " + Verdict(v) + "\n";
        }
        for (const ReportPartition& p : s.partitionsNotExamined) {
            if (p.disk == d) {
                text += "  partition " + std::to_string(p.partition) + ", " + PartitionTypeName(p) + ", from sector " +
                        std::to_string(p.start) + ": not examined (" + p.reason + ")\n";
            }
        }
        std::string written;
        for (const ReportWrites& w : s.writes) {
            if (w.disk != d) {
                continue;
            }
            written += std::string(written.empty() ? "" : ", ") + w.structure + " " + std::to_string(w.written) +
                       (w.failed ? " (" + std::to_string(w.failed) + " failed)" : std::string());
        }
        if (!written.empty()) {
            text += std::string("  ") + (s.dryRun ? "kept in memory: " : "written: ") + written + "\n";
        }
    }
    text += "steps completed: " + StepList(s.stepsCompleted, s.stepOutcomes) + "\n";
    if (!s.stepsFailed.empty()) {
        text += "failed and not done again: " + StepList(s.stepsFailed, {}) + "\n";
    }
    if (s.sectorsFailed > 0) {
        text +=
            Sectors(s.sectorsFailed) + (s.sectorsFailed == 1 ? " was" : " were") + " not written or did not verify\n";
    }
    if (s.dryRun && s.sectorsWritten > 0) {
        text += "the dry run kept " + Sectors(s.sectorsWritten) + " in memory; the disks are unchanged\n";
    }
    return text + LastLine(s) + "\n";
}

std::string ReportJson(const RunSummary& s) {
    using pc::LogRecord;
    std::string disks = "[";
    for (size_t d = 0; d < s.diskPaths.size(); ++d) {
        std::string volumes = "[";
        for (const ReportVolume& v : s.volumes) {
            if (v.disk != static_cast<int>(d)) {
                continue;
            }
            volumes += std::string(volumes.size() > 1 ? "," : "") + "{\"letter\":" + LogRecord::Quote(v.letter) +
                       ",\"start\":" + (v.start ? std::to_string(*v.start) : std::string("null")) +
                       ",\"kind\":" + LogRecord::Quote(VolumeName(v)) + ",\"verdict\":" + LogRecord::Quote(Verdict(v)) +
                       "}";
        }
        std::string written = "[";
        for (const ReportWrites& w : s.writes) {
            if (w.disk != static_cast<int>(d)) {
                continue;
            }
            written += std::string(written.size() > 1 ? "," : "") + "{\"structure\":" + LogRecord::Quote(w.structure) +
                       ",\"written\":" + std::to_string(w.written) + ",\"failed\":" + std::to_string(w.failed) + "}";
        }
        // Only a disk whose partition sectors were read tells the FAT
        // partitions of them that were not examined.
        std::string notExamined;
        if (std::find(s.disksWalked.begin(), s.disksWalked.end(), static_cast<int>(d)) != s.disksWalked.end()) {
            notExamined = ",\"partitionsNotExamined\":[";
            bool first = true;
            for (const ReportPartition& p : s.partitionsNotExamined) {
                if (p.disk != static_cast<int>(d)) {
                    continue;
                }
                notExamined += std::string(first ? "" : ",") + "{\"partition\":" + std::to_string(p.partition) +
                               ",\"type\":" + std::to_string(p.type) +
                               ",\"kind\":" + LogRecord::Quote(PartitionTypeName(p)) +
                               ",\"start\":" + std::to_string(p.start) + ",\"sectors\":" + std::to_string(p.sectors) +
                               ",\"reason\":" + LogRecord::Quote(p.reason) + "}";
                first = false;
            }
            notExamined += "]";
        }
        disks += std::string(d == 0 ? "" : ",") + "{\"disk\":" + std::to_string(d) +
                 ",\"path\":" + LogRecord::Quote(s.diskPaths[d]) + ",\"volumes\":" + volumes +
                 "],\"sectors\":" + written + "]" + notExamined + "}";
    }
    disks += "]";
    const bool undoable = !s.dryRun && s.sectorsWritten > 0 && !s.journal.empty();
    return "{\"disks\":" + disks + ",\"stepsCompleted\":" + JsonNumbers(s.stepsCompleted) +
           ",\"stepsFailed\":" + JsonNumbers(s.stepsFailed) +
           ",\"sectorsWritten\":" + std::to_string(s.sectorsWritten) +
           ",\"sectorsFailed\":" + std::to_string(s.sectorsFailed) + ",\"dryRun\":" + (s.dryRun ? "true" : "false") +
           ",\"journal\":" + (s.journal.empty() ? std::string("null") : LogRecord::Quote(s.journal)) + ",\"undo\":" +
           (undoable ? LogRecord::Quote("torvalite --undo " + ShellWord(s.journal)) : std::string("null")) +
           ",\"refused\":" + (s.refusal.empty() ? std::string("null") : LogRecord::Quote(s.refusal)) +
           ",\"exitStatus\":" + std::to_string(s.exitStatus) + ",\"summary\":" + LogRecord::Quote(LastLine(s)) + "}";
}

std::unique_ptr<ReportFile> ReportFile::Open(const std::string& path, std::string& error) {
    const int fd = pc::OpenOutputFile(path, "the report", error);
    if (fd < 0) {
        return nullptr;
    }
    // A report left by an earlier run is no report of this one.
    constexpr uint8_t probe = '\n';
    if (::ftruncate(fd, 0) != 0 || !pc::WriteDurably(fd, &probe, 1, 0) || ::ftruncate(fd, 0) != 0) {
        error = "the report " + path + " cannot be written: " + std::strerror(errno);
        (void)::ftruncate(fd, 0);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ReportFile>(new ReportFile(fd, path));
}

ReportFile::~ReportFile() { ::close(fd_); }

bool ReportFile::Write(const std::string& text, std::string& error) {
    if (!pc::WriteDurably(fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0) ||
        ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
        error = "the report " + path_ + " could not be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace host
