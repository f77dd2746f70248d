#include "tools/image/fat_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/bytes.h"

namespace diskimage {
namespace {

// Directory entry fields, by offset.
constexpr size_t kEntryBytes = 32;
constexpr size_t kEntryAttributes = 11;
constexpr size_t kEntryCreateTime = 14;
constexpr size_t kEntryCreateDate = 16;
constexpr size_t kEntryAccessDate = 18;
constexpr size_t kEntryClusterHigh = 20;
constexpr size_t kEntryTime = 22;
constexpr size_t kEntryDate = 24;
constexpr size_t kEntryClusterLow = 26;
constexpr size_t kEntrySize = 28;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;

constexpr ShortName kDotName = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr ShortName kDotDotName = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// A directory: the fixed root area of FAT12/FAT16, or a cluster chain.
struct Dir {
    bool fixedRoot = false;
    uint32_t cluster = 0;
};

Dir RootDir(const FatVolume& v) {
    return v.layout.fat == FatBits::Fat32 ? Dir{false, v.layout.rootCluster} : Dir{true, 0};
}

// A directory's sectors, in order.
std::vector<uint32_t> DirSectors(const FatVolume& v, const Dir& dir) {
    std::vector<uint32_t> sectors;
    if (dir.fixedRoot) {
        for (uint32_t s = 0; s < v.layout.rootSectors; ++s)
            sectors.push_back(v.layout.RootStart() + s);
        return sectors;
    }
    for (uint32_t c : ClusterChain(v, dir.cluster)) {
        for (uint32_t s = 0; s < v.layout.sectorsPerCluster; ++s)
            sectors.push_back(v.layout.ClusterSector(c) + s);
    }
    return sectors;
}

uint8_t* EntryAt(const FatVolume& v, uint32_t sector, uint32_t offset) {
    std::span<uint8_t> s = VolumeSectors(v, sector);
    return s.empty() ? nullptr : s.data() + offset;
}

uint32_t EntryCluster(const FatVolume& v, const uint8_t* e) {
    const uint32_t high = v.layout.fat == FatBits::Fat32 ? LoadU16(e, kEntryClusterHigh) : 0;
    return (high << 16) | LoadU16(e, kEntryClusterLow);
}

void SetEntryCluster(const FatVolume& v, uint8_t* e, uint32_t cluster) {
    if (v.layout.fat == FatBits::Fat32)
        StoreU16(e, kEntryClusterHigh, static_cast<uint16_t>(cluster >> 16));
    StoreU16(e, kEntryClusterLow, static_cast<uint16_t>(cluster));
}

void WriteEntry(const FatVolume& v, uint8_t* e, const ShortName& name, uint8_t attributes, uint32_t cluster,
                uint32_t size, const DosTimestamp& time) {
    std::memset(e, 0, kEntryBytes);
    std::copy(name.begin(), name.end(), e);
    e[kEntryAttributes] = attributes;
    const uint16_t dosTime = EncodeDosTime(time);
    const uint16_t dosDate = EncodeDosDate(time);
    StoreU16(e, kEntryCreateTime, dosTime);
    StoreU16(e, kEntryCreateDate, dosDate);
    StoreU16(e, kEntryAccessDate, dosDate);
    StoreU16(e, kEntryTime, dosTime);
    StoreU16(e, kEntryDate, dosDate);
    SetEntryCluster(v, e, cluster);
    StoreU32(e, kEntrySize, size);
}

EntryInfo InfoOf(const FatVolume& v, const uint8_t* e, uint32_t sector, uint32_t offset) {
    EntryInfo info;
    std::copy(e, e + 11, info.name.begin());
    info.attributes = e[kEntryAttributes];
    info.firstCluster = EntryCluster(v, e);
    info.size = LoadU32(e, kEntrySize);
    info.sector = sector;
    info.offset = offset;
    return info;
}

// Calls `visit` with every live short entry of a directory (dot entries
// included) until it returns true; the end marker ends the walk.
template <class Visit>
void ForEachEntry(const FatVolume& v, const Dir& dir, Visit visit) {
    for (uint32_t sector : DirSectors(v, dir)) {
        for (uint32_t offset = 0; offset < SectorSize; offset += kEntryBytes) {
            const uint8_t* e = EntryAt(v, sector, offset);
            if (e == nullptr || e[0] == 0x00)
                return;
            if (e[0] == kDeleted || e[kEntryAttributes] == kAttrLongName)
                continue;
            if ((e[kEntryAttributes] & kAttrLabel) != 0)
                continue;
            if (visit(InfoOf(v, e, sector, offset)))
                return;
        }
    }
}

std::optional<EntryInfo> FindIn(const FatVolume& v, const Dir& dir, const ShortName& name) {
    std::optional<EntryInfo> found;
    ForEachEntry(v, dir, [&](const EntryInfo& info) {
        if (info.name != name)
            return false;
        found = info;
        return true;
    });
    return found;
}

Dir DirOf(const FatVolume& v, const EntryInfo& info) {
    // ".." of a directory below the root names cluster 0.
    return info.firstCluster == 0 ? RootDir(v) : Dir{false, info.firstCluster};
}

bool SplitPath(std::string_view path, std::vector<ShortName>& names, std::string& error) {
    names.clear();
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (!part.empty()) {
            std::optional<ShortName> name = MakeShortName(part);
            if (!name) {
                error = "\"" + std::string(part) + "\" is no 8.3 name";
                return false;
            }
            names.push_back(*name);
        }
        at = end + 1;
    }
    return true;
}

// A slot for a new entry: the first deleted or unused entry, or the first
// entry of a cluster added to the directory.
std::optional<std::pair<uint32_t, uint32_t>> FreeSlot(FatVolume& v, const Dir& dir, std::string& error) {
    const std::vector<uint32_t> sectors = DirSectors(v, dir);
    for (uint32_t sector : sectors) {
        for (uint32_t offset = 0; offset < SectorSize; offset += kEntryBytes) {
            const uint8_t* e = EntryAt(v, sector, offset);
            if (e != nullptr && (e[0] == 0x00 || e[0] == kDeleted))
                return std::make_pair(sector, offset);
        }
    }
    if (dir.fixedRoot) {
        error = "the root directory is full";
        return std::nullopt;
    }
    const std::vector<uint32_t> chain = ClusterChain(v, dir.cluster);
    std::optional<std::vector<uint32_t>> added = AllocateChain(v, 1);
    if (!added || chain.empty()) {
        error = "the volume is full";
        return std::nullopt;
    }
    WriteFatEntry(v, chain.back(), added->front());
    return std::make_pair(v.layout.ClusterSector(added->front()), uint32_t{0});
}

std::optional<Dir> MakeDirectory(FatVolume& v, const Dir& parent, const ShortName& name, const EntryOptions& o,
                                 std::string& error) {
    std::optional<std::pair<uint32_t, uint32_t>> slot = FreeSlot(v, parent, error);
    if (!slot)
        return std::nullopt;
    std::optional<std::vector<uint32_t>> chain = AllocateChain(v, 1);
    if (!chain) {
        error = "the volume is full";
        return std::nullopt;
    }
    const uint32_t cluster = chain->front();
    const uint8_t attributes = static_cast<uint8_t>(kAttrDirectory | o.attributes);
    const uint32_t sector = v.layout.ClusterSector(cluster);
    const uint32_t parentCluster = parent.fixedRoot || parent.cluster == v.layout.rootCluster ? 0 : parent.cluster;
    WriteEntry(v, EntryAt(v, sector, 0), kDotName, kAttrDirectory, cluster, 0, o.time);
    WriteEntry(v, EntryAt(v, sector, kEntryBytes), kDotDotName, kAttrDirectory, parentCluster, 0, o.time);
    WriteEntry(v, EntryAt(v, slot->first, slot->second), name, attributes, cluster, 0, o.time);
    return Dir{false, cluster};
}

// One step down a path: the directory `name` in `dir`.
std::optional<Dir> StepInto(const FatVolume& v, const Dir& dir, const ShortName& name, bool& missing,
                            std::string& error) {
    std::optional<EntryInfo> found = FindIn(v, dir, name);
    missing = !found;
    if (!found) {
        error = ShortNameText(name) + " does not exist";
        return std::nullopt;
    }
    if (!found->IsDirectory()) {
        error = ShortNameText(name) + " is a file, not a directory";
        return std::nullopt;
    }
    return DirOf(v, *found);
}

std::optional<Dir> LookUpDirectory(const FatVolume& v, std::span<const ShortName> names, std::string& error) {
    Dir dir = RootDir(v);
    for (const ShortName& name : names) {
        bool missing = false;
        std::optional<Dir> next = StepInto(v, dir, name, missing, error);
        if (!next)
            return std::nullopt;
        dir = *next;
    }
    return dir;
}

// The directory of `names`, with whatever is missing made on the way.
std::optional<Dir> MakeDirectories(FatVolume& v, std::span<const ShortName> names, const EntryOptions& o,
                                   std::string& error) {
    Dir dir = RootDir(v);
    for (const ShortName& name : names) {
        bool missing = false;
        std::optional<Dir> next = StepInto(v, dir, name, missing, error);
        if (!next && missing)
            next = MakeDirectory(v, dir, name, o, error);
        if (!next)
            return std::nullopt;
        dir = *next;
    }
    return dir;
}

bool ValidNameChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

DosTimestamp HostTime(const std::filesystem::path& path) {
    DosTimestamp t;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec)
        return t;
    const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr || local.tm_year < 80)
        return t;
    t.year = static_cast<uint16_t>(local.tm_year + 1900);
    t.month = static_cast<uint8_t>(local.tm_mon + 1);
    t.day = static_cast<uint8_t>(local.tm_mday);
    t.hour = static_cast<uint8_t>(local.tm_hour);
    t.minute = static_cast<uint8_t>(local.tm_min);
    t.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
    return t;
}

bool AddHostLevel(FatVolume& v, const std::filesystem::path& host, const std::string& into, std::string& error) {
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    for (const auto& item : std::filesystem::directory_iterator(host, ec))
        children.push_back(item.path());
    if (ec) {
        error = host.string() + ": " + ec.message();
        return false;
    }
    std::sort(children.begin(), children.end());
    for (const std::filesystem::path& child : children) {
        const std::string inner = into.empty() ? child.filename().string() : into + "/" + child.filename().string();
        EntryOptions o;
        o.time = HostTime(child);
        if (std::filesystem::is_directory(child, ec)) {
            if (!AddDirectory(v, inner, error, o) || !AddHostLevel(v, child, inner, error)) {
                error = child.string() + ": " + error;
                return false;
            }
        } else if (std::filesystem::is_regular_file(child, ec)) {
            std::ifstream in(child, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                error = child.string() + ": cannot be read";
                return false;
            }
            if (!AddFile(v, inner, bytes, error, o)) {
                error = child.string() + ": " + error;
                return false;
            }
        } else {
            error = child.string() + ": neither a file nor a directory";
            return false;
        }
    }
    return true;
}

uint32_t ClustersForSize(const FatVolume& v, uint32_t size) {
    const uint32_t bytes = v.layout.ClusterBytes();
    return size / bytes + (size % bytes != 0 ? 1 : 0);
}

std::optional<EntryInfo> FindChained(const FatVolume& v, std::string_view path, std::vector<uint32_t>& chain,
                                     std::string& error) {
    std::optional<EntryInfo> info = FindEntry(v, path);
    if (!info) {
        error = std::string(path) + " does not exist";
        return std::nullopt;
    }
    chain = ClusterChain(v, info->firstCluster);
    return info;
}

}  // namespace

std::optional<ShortName> MakeShortName(std::string_view name) {
    ShortName out;
    out.fill(' ');
    const size_t dot = name.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string_view::npos && ext.empty())) {
        return std::nullopt;
    }
    auto put = [](std::string_view part, uint8_t* to) {
        for (char c : part) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            if (!ValidNameChar(c))
                return false;
            *to++ = static_cast<uint8_t>(c);
        }
        return true;
    };
    if (!put(base, out.data()) || !put(ext, out.data() + 8))
        return std::nullopt;
    return out;
}

std::string ShortNameText(const ShortName& name) {
    std::string base(name.begin(), name.begin() + 8);
    std::string ext(name.begin() + 8, name.end());
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

bool AddDirectory(FatVolume& v, std::string_view path, std::string& error, const EntryOptions& o) {
    std::vector<ShortName> names;
    if (!SplitPath(path, names, error))
        return false;
    return MakeDirectories(v, names, o, error).has_value();
}

bool AddFile(FatVolume& v, std::string_view path, std::span<const uint8_t> bytes, std::string& error,
             const EntryOptions& o) {
    std::vector<ShortName> names;
    if (!SplitPath(path, names, error))
        return false;
    if (names.empty()) {
        error = "a file needs a name";
        return false;
    }
    if (bytes.size() > 0xFFFFFFFFu) {
        error = "a file holds less than 4 GB";
        return false;
    }
    const std::span<const ShortName> parents(names.data(), names.size() - 1);
    std::optional<Dir> dir = MakeDirectories(v, parents, o, error);
    if (!dir)
        return false;
    if (FindIn(v, *dir, names.back())) {
        error = std::string(path) + " already exists";
        return false;
    }
    std::optional<std::pair<uint32_t, uint32_t>> slot = FreeSlot(v, *dir, error);
    if (!slot)
        return false;
    const auto size = static_cast<uint32_t>(bytes.size());
    std::optional<std::vector<uint32_t>> chain = AllocateChain(v, ClustersForSize(v, size));
    if (!chain) {
        error = "the volume has no room for " + std::string(path);
        return false;
    }
    size_t done = 0;
    for (uint32_t c : *chain) {
        std::span<uint8_t> data = VolumeSectors(v, v.layout.ClusterSector(c), v.layout.sectorsPerCluster);
        const size_t n = std::min(data.size(), bytes.size() - done);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n, data.begin());
        done += n;
    }
    const uint32_t first = chain->empty() ? 0 : chain->front();
    WriteEntry(v, EntryAt(v, slot->first, slot->second), names.back(),
               static_cast<uint8_t>(kAttrArchive | o.attributes), first, size, o.time);
    return true;
}

bool AddHostTree(FatVolume& v, const std::filesystem::path& hostDirectory, std::string_view into, std::string& error) {
    if (!std::filesystem::is_directory(hostDirectory)) {
        error = hostDirectory.string() + " is not a directory";
        return false;
    }
    if (!into.empty() && !AddDirectory(v, into, error))
        return false;
    return AddHostLevel(v, hostDirectory, std::string(into), error);
}

std::vector<uint8_t> SampleBigFile(uint32_t clusterBytes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(clusterBytes) * 5 + 100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i + i / 251);
    return bytes;
}

bool AddSampleTree(FatVolume& v, std::string& error) {
    auto text = [](std::string_view t) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    };
    constexpr std::string_view readme =
        "This disk was made for practice.\r\n"
        "DATA holds a file of several clusters, an empty file and a nested directory;\r\n"
        "DOCS holds more notes than one directory cluster has room for.\r\n";
    if (!AddFile(v, "README.TXT", text(readme), error) ||
        !AddFile(v, "DATA/BIG.BIN", SampleBigFile(v.layout.ClusterBytes()), error) ||
        !AddFile(v, "DATA/EMPTY.DAT", {}, error) ||
        !AddFile(v, "DATA/SUB/DEEP.TXT", text("Two levels down.\r\n"), error)) {
        return false;
    }
    // The dot entries take two places of the first cluster.
    const uint32_t notes = v.layout.sectorsPerCluster * (SectorSize / 32) - 2 + 4;
    for (uint32_t i = 1; i <= notes; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DOCS/NOTE%04u.TXT", i);
        const std::string body = "Note " + std::to_string(i) + ".\r\n";
        if (!AddFile(v, name, text(body), error))
            return false;
    }
    return true;
}

std::optional<EntryInfo> FindEntry(const FatVolume& v, std::string_view path) {
    std::vector<ShortName> names;
    std::string error;
    if (!SplitPath(path, names, error) || names.empty())
        return std::nullopt;
    const std::span<const ShortName> parents(names.data(), names.size() - 1);
    std::optional<Dir> dir = LookUpDirectory(v, parents, error);
    if (!dir)
        return std::nullopt;
    return FindIn(v, *dir, names.back());
}

std::optional<std::vector<EntryInfo>> ListDirectory(const FatVolume& v, std::string_view path) {
    std::vector<ShortName> names;
    std::string error;
    if (!SplitPath(path, names, error))
        return std::nullopt;
    std::optional<Dir> dir = LookUpDirectory(v, names, error);
    if (!dir)
        return std::nullopt;
    std::vector<EntryInfo> entries;
    ForEachEntry(v, *dir, [&](const EntryInfo& info) {
        if (info.name != kDotName && info.name != kDotDotName)
            entries.push_back(info);
        return false;
    });
    return entries;
}

std::optional<std::vector<uint8_t>> ReadFile(const FatVolume& v, std::string_view path) {
    std::optional<EntryInfo> info = FindEntry(v, path);
    if (!info || info->IsDirectory())
        return std::nullopt;
    const std::vector<uint32_t> chain = ClusterChain(v, info->firstCluster);
    if (chain.size() < ClustersForSize(v, info->size))
        return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(info->size);
    for (uint32_t c : chain) {
        if (bytes.size() >= info->size)
            break;
        std::span<uint8_t> data = VolumeSectors(v, v.layout.ClusterSector(c), v.layout.sectorsPerCluster);
        const size_t n = std::min<size_t>(data.size(), info->size - bytes.size());
        bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return bytes;
}

std::vector<uint32_t> ChainOf(const FatVolume& v, std::string_view path) {
    std::vector<ShortName> names;
    std::string error;
    if (!SplitPath(path, names, error))
        return {};
    if (names.empty()) {
        const Dir root = RootDir(v);
        return root.fixedRoot ? std::vector<uint32_t>{} : ClusterChain(v, root.cluster);
    }
    std::optional<EntryInfo> info = FindEntry(v, path);
    return info ? ClusterChain(v, info->firstCluster) : std::vector<uint32_t>{};
}

bool CrossLinkLastClusters(FatVolume& v, std::string_view first, std::string_view second, std::string& error) {
    std::vector<uint32_t> a, b;
    std::optional<EntryInfo> infoA = FindChained(v, first, a, error);
    if (!infoA || !FindChained(v, second, b, error))
        return false;
    if (a.empty() || b.empty()) {
        error = "both entries need at least one cluster";
        return false;
    }
    if (a.back() == b.back()) {
        error = "the two chains already end in the same cluster";
        return false;
    }
    if (a.size() == 1) {
        SetEntryCluster(v, EntryAt(v, infoA->sector, infoA->offset), b.back());
    } else {
        WriteFatEntry(v, a[a.size() - 2], b.back());
    }
    WriteFatEntry(v, a.back(), 0);
    return true;
}

bool CutChainLink(FatVolume& v, std::string_view path, uint32_t index, std::string& error) {
    std::vector<uint32_t> chain;
    if (!FindChained(v, path, chain, error))
        return false;
    if (uint64_t{index} + 1 >= chain.size()) {
        error = std::string(path) + " has no link after cluster " + std::to_string(index) + " of its chain";
        return false;
    }
    WriteFatEntry(v, chain[index], 0);
    return true;
}

bool LengthenChain(FatVolume& v, std::string_view path, std::string& error) {
    std::vector<uint32_t> chain;
    std::optional<EntryInfo> info = FindChained(v, path, chain, error);
    if (!info)
        return false;
    std::optional<std::vector<uint32_t>> added = AllocateChain(v, 1);
    if (!added) {
        error = "the volume is full";
        return false;
    }
    if (chain.empty()) {
        SetEntryCluster(v, EntryAt(v, info->sector, info->offset), added->front());
    } else {
        WriteFatEntry(v, chain.back(), added->front());
    }
    return true;
}

bool ShortenChain(FatVolume& v, std::string_view path, std::string& error) {
    std::vector<uint32_t> chain;
    std::optional<EntryInfo> info = FindChained(v, path, chain, error);
    if (!info)
        return false;
    if (chain.empty()) {
        error = std::string(path) + " has no cluster";
        return false;
    }
    if (chain.size() == 1) {
        SetEntryCluster(v, EntryAt(v, info->sector, info->offset), 0);
    } else {
        WriteFatEntry(v, chain[chain.size() - 2], v.layout.EndOfChain());
    }
    WriteFatEntry(v, chain.back(), 0);
    return true;
}

}  // namespace diskimage
