// The message base (TORVAXMS.DAT and TORVAXMS.IDX in extended memory) and
// the numbered message boxes.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ui/message_numbers.h"
#include "ui/text.h"
#include "ui/video.h"

struct AppContext;

// The catalogue's 36 texts come first; the texts added after them keep
// their own numbers.  MessageCount is how many the program's data files
// hold; an index with fewer entries than that, but at least the catalogue,
// is taken as it is (its missing numbers show nothing).
constexpr int CatalogueMessageCount = 36;
constexpr int MessageCount = 59;
constexpr const char* MessageTextFileName = "TORVAXMS.DAT";
constexpr const char* MessageIndexFileName = "TORVAXMS.IDX";

// TORVAXMS.IDX: one 8-byte entry per message (2 bytes not read, the text's
// length in 16 bits, its offset in the extended-memory block in 32 bits).
constexpr uint16_t MessageIndexEntrySize = 8;
constexpr uint16_t MessageIndexLengthField = 2;
constexpr uint16_t MessageIndexOffsetField = 4;
constexpr uint16_t MessageIndexSize = MessageCount * MessageIndexEntrySize;

// Box types.
constexpr uint32_t BoxQuestion = 1;
constexpr uint32_t BoxAcknowledge = 2;
constexpr uint32_t BoxStayOpen = 4;

// The id of the answer region that means Yes.
constexpr int16_t AnswerYes = 0x59;

// Answer tables of the questions: the Y region (id 59h) and the end row.
extern const HitRegion QuitQuestionAnswers[];       // message 0
extern const HitRegion PartitionTypeAnswers[];      // message 24
extern const HitRegion RunToLastCylinderAnswers[];  // message 26
extern const HitRegion EndScanAnswers[];            // message 27
extern const HitRegion DiagnosticLayoutAnswers[];   // messages 30, 32, 33, 35 (one shared Y region)

[[nodiscard]] int LoadMessageBase(AppContext* ctx);
int ProcessGeneralMessages(uint16_t number, uint32_t boxType, const HitRegion* answers,
                           std::initializer_list<FormatArg> values = {});
// An acknowledge box whose text may grow by the whole length of its string
// values: a list of many lines given as one %s value.
int ProcessListMessage(uint16_t number, std::initializer_list<FormatArg> values);

// The error report box that ends a failed start-up: "ERROR -->> n", the
// function id and the expanded detail line, centred; returns after a key.
// The detail format knows %d (16-bit signed) and %s.
void ShowErrorReport(const char* functionId, uint16_t reason, const char* detailFormat,
                     std::initializer_list<FormatArg> values = {});
