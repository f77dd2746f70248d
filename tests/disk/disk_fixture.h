// Disks for the tests of the disk code: images from the image builder,
// attached in memory to a test machine, and the key codes that answer the
// message boxes of the partition rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/bios.h"
#include "platform/disk.h"
#include "tests/support/test_machine.h"
#include "tools/image/image.h"

namespace disktest {

constexpr uint16_t KeyYes = 0x1579;  // y
constexpr uint16_t KeyNo = 0x316E;   // n
constexpr uint16_t KeyAck = 0x1C0D;  // Enter closes an acknowledge box

inline pc::DiskGeometry GeometryOf(const diskimage::DiskImage& image) {
    const auto& g = image.geometry();
    return pc::DiskGeometry{g.cylinders, g.heads, g.sectors};
}

// Attaches an in-memory copy of the image as the next BIOS hard disk.
inline pc::FixedDisk& Attach(test::TestMachine& t, const diskimage::DiskImage& image) {
    t.machine.AttachDisk(pc::FixedDisk::FromImage(image.bytes(), GeometryOf(image)));
    return *t.machine.Disks().back();
}

// A PhysicalDrive record as CreatePhysicalDrive makes it for that geometry.
inline PhysicalDrive Drive(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint16_t index = 0) {
    PhysicalDrive d{};
    d.physicalIndex = index;
    d.biosDriveNumber = static_cast<uint16_t>(0x80 + index);
    d.heads = heads;
    d.sectorsPerTrack = sectors;
    d.lastCylinder = static_cast<uint16_t>(cylinders - 1);
    d.sectorsPerCylinder = uint32_t{heads} * sectors;
    return d;
}

// The numbers of the boxes the program showed, in order.
inline std::vector<int> BoxNumbers(const test::TestMachine& t) {
    std::vector<int> numbers;
    for (const std::string& line : t.Events("box")) {
        const auto at = line.find("\"number\":");
        numbers.push_back(std::stoi(line.substr(at + 9)));
    }
    return numbers;
}

}  // namespace disktest
