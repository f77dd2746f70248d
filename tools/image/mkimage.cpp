// mkimage: builds a disk image with a DOS-style partition chain and, if
// asked, chosen damage.
//
//   mkimage OUTPUT --geometry C/H/S [--diagnostic CYLS] [--primary CYLS[:TYPE]]
//           [--logical CYLS[:TYPE]]... [--inactive] [--boot-code]
//           [--clear-entries LBA] [--fill LBA:BYTE] [--garbage LBA[:SEED]] [--loop]
//
// TYPE is a partition type in hexadecimal (06, 0B, ...); without it the type
// follows the volume's size.  Damage is applied after the layout, in the
// order given.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "data/mbr_code.h"
#include "tools/image/image.h"

namespace {

using diskimage::DiskImage;

// Exits with 2 for a bad command line, while main returns 1 when building or saving fails. Because
// it never returns, callers need no fallback value after it.
[[noreturn]] void Usage(const std::string& problem) {
    if (!problem.empty()) {
        std::fprintf(stderr, "mkimage: %s\n", problem.c_str());
    }
    std::fprintf(stderr,
                 "usage: mkimage OUTPUT --geometry C/H/S [--diagnostic CYLS] [--primary CYLS[:TYPE]]\n"
                 "               [--logical CYLS[:TYPE]]... [--inactive] [--boot-code]\n"
                 "               [--clear-entries LBA] [--fill LBA:BYTE] [--garbage LBA[:SEED]] [--loop]\n");
    std::exit(2);
}

// The whole text must be a number. Empty text needs its own test, because strtoul then stops at
// the terminator and would pass as 0. Missing parts from Split arrive here as empty strings and so
// end in Usage.
unsigned long Number(const std::string& text, int base, const std::string& what) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || *end != '\0') {
        Usage("bad " + what + ": " + text);
    }
    return value;
}

// "A:B" split at the first colon; B empty when there is none.
std::pair<std::string, std::string> Split(const std::string& text, char at) {
    const auto colon = text.find(at);
    return colon == std::string::npos ? std::pair{text, std::string()}
                                      : std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// "10:06" is ten cylinders of type 06h. "10" and "10:" both leave the type 0, which makes
// BuildDosPartitions choose it by size.
diskimage::VolumeSpec Volume(const std::string& text) {
    auto [cylinders, type] = Split(text, ':');
    diskimage::VolumeSpec v;
    v.cylinders = static_cast<uint16_t>(Number(cylinders, 10, "cylinder count"));
    if (!type.empty()) {
        v.type = static_cast<uint8_t>(Number(type, 16, "partition type"));
    }
    return v;
}

}  // namespace

// Reads all options first, then builds, damages and saves the image. The output file is touched
// only by Save, so a layout or damage step that throws leaves no file written.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        Usage(args.empty() ? "" : "the output file comes first");
    }
    const std::string output = args[0];
    diskimage::Geometry geometry;
    diskimage::DosLayout layout;
    // Damage is stored as callables because the image cannot exist before the whole command line,
    // geometry included, is read. They capture their numbers by value, since the locals of each
    // option are gone by the time they run.
    std::vector<std::function<void(DiskImage&, const diskimage::BuiltLayout&)>> damage;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Takes the next argument and moves the loop's own index past it, so a value is never read
        // as an option. The option reference still names the original argument afterwards.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                Usage(option + " needs a value");
            }
            return args[++i];
        };
        if (option == "--geometry") {
            const std::string text = value();
            // Two splits at the first slash: "615/4/17" becomes "615" and "4/17", then "4" and
            // "17". A missing part is empty and refused by Number.
            auto [c, rest] = Split(text, '/');
            auto [h, s] = Split(rest, '/');
            geometry.cylinders = static_cast<uint16_t>(Number(c, 10, "geometry"));
            geometry.heads = static_cast<uint16_t>(Number(h, 10, "geometry"));
            geometry.sectors = static_cast<uint16_t>(Number(s, 10, "geometry"));
        } else if (option == "--diagnostic") {
            layout.diagnosticCylinders = static_cast<uint16_t>(Number(value(), 10, "cylinder count"));
        } else if (option == "--primary") {
            layout.primary = Volume(value());
        } else if (option == "--logical") {
            layout.logical.push_back(Volume(value()));
        } else if (option == "--inactive") {
            layout.active = false;
        } else if (option == "--boot-code") {
            layout.bootCode = MbrBootCode;
        } else if (option == "--clear-entries") {
            const uint64_t lba = Number(value(), 10, "sector");
            damage.push_back([lba](DiskImage& image, const auto&) { diskimage::ClearEntries(image, lba); });
        } else if (option == "--fill") {
            auto [lba, byte] = Split(value(), ':');
            const uint64_t at = Number(lba, 10, "sector");
            // Base 0 lets the prefix decide: 0xF6 and 246 are the same byte, and a leading 0 means
            // octal. Leaving out the byte is an error, unlike the seed of --garbage, which
            // defaults to 1.
            const auto fill = static_cast<uint8_t>(Number(byte, 0, "byte"));
            damage.push_back([at, fill](DiskImage& image, const auto&) { diskimage::FillSector(image, at, fill); });
        } else if (option == "--garbage") {
            auto [lba, seed] = Split(value(), ':');
            const uint64_t at = Number(lba, 10, "sector");
            const auto s = static_cast<uint32_t>(seed.empty() ? 1 : Number(seed, 10, "seed"));
            damage.push_back([at, s](DiskImage& image, const auto&) { diskimage::GarbageSector(image, at, s); });
        } else if (option == "--loop") {
            damage.push_back([](DiskImage& image, const auto& built) { diskimage::MakeChainLoop(image, built); });
        } else {
            Usage("unknown option " + option);
        }
    }
    // Zero cylinders stands for a missing option, so an explicit 0 ends here as well. The other
    // limits are left to the DiskImage constructor, which throws into the handler below.
    if (geometry.cylinders == 0) {
        Usage("--geometry is required");
    }
    try {
        DiskImage image(geometry);
        const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(image, layout);
        // Each step sees what earlier ones did: clearing the entries of sector 0 before --loop
        // changes the span that the loop link copies. A sector beyond the disk throws out_of_range
        // and stops the run.
        for (auto& hurt : damage) {
            hurt(image, built);
        }
        std::string error;
        if (!image.Save(output, error)) {
            std::fprintf(stderr, "mkimage: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s: %u/%u/%u, %zu partition sector(s)\n", output.c_str(), geometry.cylinders, geometry.heads,
                    geometry.sectors, built.partitionSectors.size());
        // The list comes from the layout as built, so it shows the volumes even where damage has
        // since removed their entries. A diagnostic partition is kept apart in the layout and is
        // not printed.
        for (const auto& v : built.volumes) {
            std::printf("  volume at sector %llu, %u sectors, type %02Xh\n",
                        static_cast<unsigned long long>(v.firstSector), v.sectors, v.type);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkimage: %s\n", e.what());
        return 1;
    }
    return 0;
}
