// Volumes for the tests of the FAT image, the directory tree and the FAT
// checks: a partitioned disk with one FAT volume made by the image builder
// (test::MakeFatDisk), attached to a started test machine, and the
// LogicalDrive record of that volume with its boot record read as STEP 1
// reads it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/context.h"
#include "disk/drives.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/volume_fixture.h"
#include "tools/image/image.h"
#include "volume/boot.h"

namespace fattest {

// The status word with these bits set.
inline uint32_t Bits(std::initializer_list<int> bits) {
    uint32_t word = 0;
    for (int b : bits) {
        word |= 1u << b;
    }
    return word;
}

// A started machine with the disk attached as BIOS disk 80h, and the
// volume's record with its kind and its boot record.  Changes to the
// FatDisk after this do not reach the machine's disk.
struct FatMachine : test::VolumeMachine {
    FatMachine(const test::FatDisk& disk, uint16_t kind) : FatMachine(disk.image, kind) {}

    FatMachine(const diskimage::DiskImage& image, uint16_t kind) : VolumeMachine(image) {
        progressSeen = t.Events("progress").size();
        drive.kind = kind;
        bootRead = ReadBootRecord(&drive) == 0;
    }

    // The bytes of an extended-memory block.
    std::vector<uint8_t>& Block(XmsHandle handle) { return *t.machine.Xms()->Block(handle); }
    // Titles of the progress windows opened since the start-up.
    std::vector<std::string> ProgressTitles() const {
        std::vector<std::string> titles;
        const auto events = t.Events("progress");
        for (size_t i = progressSeen; i < events.size(); ++i) {
            const std::string& line = events[i];
            const auto at = line.find("\"title\":\"");
            titles.push_back(line.substr(at + 9, line.rfind('"') - at - 9));
        }
        return titles;
    }

    bool bootRead = false;
    size_t progressSeen = 0;
};

}  // namespace fattest
