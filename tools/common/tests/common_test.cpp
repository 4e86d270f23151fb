// The tools' shared judgement of read replies and of writes to input lines.
#include <gtest/gtest.h>

#include "directions.h"
#include "replies.h"

namespace {

using velkor::tools::Read;

// Each row pairs a read and a reply size with the message CheckReplySize must give, an empty
// message meaning the size is taken. The accepted sizes 40, 6 and 12 belong to the status, inputs
// and latched replies.
TEST(ReplySize, OnlyTheSizeOfTheCommandsOwnReplyPasses) {
    struct Case {
        Read read;
        std::size_t size;
        const char *message;  // empty: the reply is taken
    } cases[] = {
        {Read::Status, 40, ""},
        {Read::Inputs, 6, ""},
        {Read::Latched, 12, ""},
        // Another command's reply, repeated or late.
        {Read::Inputs, 40, "the reply to \"RADI\" holds 40 bytes, not 6: it answers another request (the "
                           "connection is out of step)"},
        {Read::Status, 12, "the reply to \"RSta\" holds 12 bytes, not 40: it answers another request (the "
                           "connection is out of step)"},
        {Read::Latched, 6, "the reply to \"RAWL\" holds 6 bytes, not 12: it answers another request (the "
                           "connection is out of step)"},
        // Nothing, one byte, or one byte too many.
        {Read::Status, 0, "the reply to \"RSta\" holds 0 bytes, not 40: it answers another request (the "
                          "connection is out of step)"},
        {Read::Inputs, 1, "the reply to \"RADI\" holds 1 byte, not 6: it answers another request (the "
                          "connection is out of step)"},
        {Read::Status, 41, "the reply to \"RSta\" holds 41 bytes, not 40: it answers another request (the "
                           "connection is out of step)"},
        {Read::Latched, 250, "the reply to \"RAWL\" holds 250 bytes, not 12: it answers another request (the "
                             "connection is out of step)"},
    };
    // The streamed command code and size name the failing row.
    for (const Case &c : cases)
        EXPECT_EQ(velkor::tools::CheckReplySize(c.read, c.size), c.message)
            << velkor::tools::CommandCode(c.read) << " " << c.size;
}

TEST(InputLines, NamesTheMaskedLinesThatAreInputs) {
    // Port 0: lines 0-3 outputs; port 1 all outputs; ports 2-5 inputs.
    const velkor::tools::Directions dirs{0x0F, 0xFF, 0, 0, 0, 0};
    struct Case {
        std::vector<uint8_t> mask;
        std::vector<int> inputs;
        const char *note;
    } cases[] = {
        {{0x01}, {}, ""},
        {{0x10}, {4}, "line 4 is an input: its output register is set, the line stays as the outside world drives it"},
        {{0x30, 0xFF, 0x01}, {4, 5, 16},
         "lines 4, 5 and 16 are inputs: their output registers are set, the lines stay as the outside world "
         "drives them"},
        {{0, 0, 0, 0, 0, 0x80}, {47},
         "line 47 is an input: its output register is set, the line stays as the outside world drives it"},
        {{0x0F, 0xFF, 0, 0, 0, 0, 0xFF}, {}, ""},  // a seventh byte names no line
        {{}, {}, ""},
    };
    // Each row checks both the line list and the note built from it; an empty mask gives no lines
    // and an empty note.
    for (const Case &c : cases) {
        const auto lines = velkor::tools::InputLines(dirs, c.mask);
        EXPECT_EQ(lines, c.inputs);
        EXPECT_EQ(velkor::tools::InputWriteNote(lines), c.note);
    }
    // Two lines are joined by "and" alone, with no comma.
    EXPECT_EQ(velkor::tools::InputWriteNote({2, 3}),
              "lines 2 and 3 are inputs: their output registers are set, the lines stay as the outside world drives "
              "them");
}

}  // namespace
