// mkdata DATA_DIR OUT_DIR [--preview FILE.ppm]
//
// Reads DATA_DIR/messages.txt and writes TORVAXMS.DAT, TORVAXMS.IDX and
// TORVAXMS.GRP into OUT_DIR.
#include "tools/mkdata.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "ui/draw.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"

namespace mkdata {

namespace {
// A box and its shadow must fit the screen.
constexpr size_t maxLineLength = 77;
// The error texts in ParseMessages spell out 77 and 32, so they have to change together with these
// constants.
constexpr size_t maxLines = 32;

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

// "[n] type": the start of message n.
bool ParseBlockHeader(const std::string& line, int& number) {
    // The shortest header, "[0]", has three characters.
    if (line.size() < 3 || line[0] != '[') {
        return false;
    }
    size_t i = 1;
    int n = 0;
    // For "[12] box", n becomes 1 and then 12, and i stops at 4, on the closing bracket.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        n = n * 10 + (line[i] - '0');
        ++i;
    }
    // Refuses a bracket without digits and a number that is not closed. Such a line is then
    // treated as ordinary text, and `number` keeps its old value. What follows the bracket is not
    // looked at.
    if (i == 1 || i >= line.size() || line[i] != ']') {
        return false;
    }
    number = n;
    return true;
}
}  // namespace

// Goes through the source line by line, gathering the text of the open block in `lines`; a header
// closes the block before it and opens the next. The result is indexed by message number, whatever
// the order of the blocks in the source. The first error throws with the source name, in most
// cases followed by a line number.
std::vector<std::string> ParseMessages(const std::string& source, const std::string& sourceName) {
    std::vector<std::string> texts(MessageCount);
    std::vector<bool> seen(MessageCount, false);
    std::vector<std::string> lines;
    int current = -1;
    int blockLine = 0;

    // Closes the open block: checks its lines, joins them and stores them under `current`. It
    // works on the variables of the loop below by reference.
    auto finish = [&]() {
        // The first header gets here with no block open yet.
        if (current < 0) {
            return;
        }
        // Blank lines at the end only separate this block from the next, so they go before the
        // checks for empty text and for length.
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        // Errors about a block as a whole point to its header, not to the line where reading has
        // got to.
        const std::string where = sourceName + ":" + std::to_string(blockLine);
        if (lines.empty()) {
            Fail(where, "message " + std::to_string(current) + " has no text");
        }
        if (lines.size() > maxLines) {
            Fail(where, "message " + std::to_string(current) + " has more than 32 lines");
        }
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
            // An empty line would end the text on the screen.
            if (lines[i].empty()) {
                Fail(where, "message " + std::to_string(current) + " holds an empty line");
            }
            // The break goes between lines only: "ab" and "c" become four bytes, with none at the
            // end.
            if (i > 0) {
                text += '\n';
            }
            text += lines[i];
        }
        texts[static_cast<size_t>(current)] = text;
        // Must be empty again for the next block, since the loop takes an empty `lines` to mean
        // that no text has started.
        lines.clear();
    };

    std::istringstream in(source);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // getline leaves the carriage return of a CR LF file in place; it would otherwise count
        // towards the length and fail the character check.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string where = sourceName + ":" + std::to_string(lineNumber);
        int number = 0;
        if (ParseBlockHeader(line, number)) {
            // Has to run before `current` and `blockLine` change, as it stores the old block under
            // them.
            finish();
            if (number >= MessageCount) {
                Fail(where, "message number " + std::to_string(number) + " is not between 0 and " +
                                std::to_string(MessageCount - 1));
            }
            // Without this, a second block with the same number would silently replace the first.
            if (seen[static_cast<size_t>(number)]) {
                Fail(where, "message " + std::to_string(number) + " is given twice");
            }
            seen[static_cast<size_t>(number)] = true;
            current = number;
            blockLine = lineNumber;
            continue;
        }
        if (current < 0 || (lines.empty() && !line.empty() && line[0] == '#')) {
            continue;  // comments before the first block or between blocks
        }
        // Blank lines before the text are dropped. Those after its first line are kept, so that
        // finish can tell one inside the text from those at its end.
        if (lines.empty() && line.empty()) {
            continue;
        }
        if (line.size() > maxLineLength) {
            Fail(where, "line longer than 77 characters");
        }
        for (char c : line) {
            // This refuses tabs as well, and every byte of a non-ASCII UTF-8 character, as those
            // are 0x80 or higher.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                Fail(where, "character outside printable ASCII");
            }
        }
        lines.push_back(line);
    }
    // No header follows the last block, so it is closed here, before the search for missing
    // numbers.
    finish();
    for (int n = 0; n < MessageCount; ++n) {
        if (!seen[static_cast<size_t>(n)]) {
            Fail(sourceName, "message " + std::to_string(n) + " is missing");
        }
    }
    return texts;
}

// Turns the texts into two files: the bytes themselves, and an index with the length and offset of
// each text. The offsets follow the even layout in memory, not positions in the text file: lengths
// 5, 4 and 3 give offsets 0, 6 and 10, while the file holds 12 bytes in a row.
MessageFiles BuildMessageFiles(const std::vector<std::string>& texts) {
    MessageFiles files;
    files.idx.assign(static_cast<size_t>(MessageIndexSize), 0);
    // The texts lie back to back in the file; in extended memory each one
    // starts at an even offset, so that the zero an odd text brings along
    // when it is copied in even length never lands on its neighbour.
    uint32_t offset = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Texts from ParseMessages fit easily in 16 bits: 32 lines of 77 characters with 31 breaks
        // make 2495 bytes.
        const auto length = static_cast<uint16_t>(texts[i].size());
        uint8_t* entry = files.idx.data() + i * MessageIndexEntrySize;
        StoreU16(entry, 0, 0);
        StoreU16(entry, MessageIndexLengthField, length);
        StoreU32(entry, MessageIndexOffsetField, offset);
        files.dat.insert(files.dat.end(), texts[i].begin(), texts[i].end());
        // The low bit rounds an odd length up, so 5 moves the offset by 6 and 4 by 4.
        offset += length + (length & 1u);
    }
    // The program sizes its block from the file: size / 1024 + 1 kilobytes.
    // Padding at the end of the file (never read as text) keeps the even
    // layout inside that block.
    while ((files.dat.size() / 1024 + 1) * 1024 < offset) {
        files.dat.push_back(0);
    }
    return files;
}

}  // namespace mkdata

namespace {

std::string ReadFile(const std::string& path) {
    // Binary mode hands the bytes over unchanged; ParseMessages deals with the line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream in a failed state too, so it is caught
    // here.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

// Exits with 2 for wrong arguments, 1 when a step throws and 0 on success.
int main(int argc, char* argv[]) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--preview")) {
        std::fprintf(stderr, "usage: mkdata DATA_DIR OUT_DIR [--preview FILE.ppm]\n");
        return 2;
    }
    const std::string dataDir = argv[1];
    const std::string outDir = argv[2];
    const std::string preview = argc == 5 ? argv[4] : "";
    try {
        const std::string sourcePath = dataDir + "/messages.txt";
        const auto texts = mkdata::ParseMessages(ReadFile(sourcePath), sourcePath);
        const auto messages = mkdata::BuildMessageFiles(texts);

        // The binding is declared after the machine it refers to and so is destroyed before it.
        // Mode 0x12 is the 640x480 VGA mode with 16 colours.
        pc::Emulator machine;
        pc::PcBinding binding(machine);
        SetVideoMode(0x12);
        LoadPalette();
        LoadDacColours();
        const auto pictures = mkdata::BuildPictureFile(preview);

        // Messages and pictures are both complete by now, so an error in either stops the run
        // before the first of these three writes.
        WriteFile(outDir + "/" + MessageTextFileName, messages.dat);
        WriteFile(outDir + "/" + MessageIndexFileName, messages.idx);
        WriteFile(outDir + "/" + PictureFileName, pictures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkdata: %s\n", e.what());
        return 1;
    }
    return 0;
}
