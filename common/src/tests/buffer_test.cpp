/*
 * Tests the growable JEX_BUFFER through its public calls: the initial fields, the growth schedule,
 * Reserve, Append and AppendByte, Printf, and Detach. The append-style calls return the used
 * length after the write. Detached text is checked with take from the shared test header.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/src/jex_common.h"
#include "common/src/tests/malloc_result.h"

using jextest::take;

namespace {

TEST(BufferTest, NewBufferHasTheFixedGrowthRule)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    EXPECT_EQ(b->used, 0);
    EXPECT_EQ(b->capacity, 1024);
    EXPECT_EQ(b->step, 1024);
    EXPECT_EQ(b->threshold, 0x10000);
    EXPECT_EQ(take(JEX_Buffer_Detach(b)), std::string(""));
}

// Each append is sized at one byte more than the free room, which forces exactly one growth. The
// capacity grows by 1024 from 2048 to 65536, which is 63 sizes, and then doubles to 131072 and
// 262144.
TEST(BufferTest, GrowsByStepsUpTo64KiBThenDoubles)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    std::vector<int> seen;
    std::string chunk;
    while (b->capacity < 262144) {
        // Fill the buffer and one byte more: the next growth step shows.
        chunk.assign(static_cast<size_t>(b->capacity - b->used + 1), 'x');
        JEX_Buffer_Append(b, chunk.data(), static_cast<int>(chunk.size()));
        seen.push_back(b->capacity);
    }
    std::vector<int> expected;
    for (int c = 2048; c <= 65536; c += 1024)
        expected.push_back(c);
    expected.push_back(131072);
    expected.push_back(262144);
    EXPECT_EQ(seen, expected);
    JEX_Buffer_Free(b);
}

TEST(BufferTest, ReserveMakesRoomForTheCount)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    EXPECT_EQ(JEX_Buffer_Reserve(b, 1024), 1024);  // already free
    // Nothing is used yet, so 3000 is rounded up to three 1024-byte steps.
    EXPECT_EQ(JEX_Buffer_Reserve(b, 3000), 3072);
    EXPECT_EQ(JEX_Buffer_Reserve(b, -1), -1);
    EXPECT_EQ(JEX_Buffer_Reserve(nullptr, 1), -1);
    JEX_Buffer_Free(b);
}

TEST(BufferTest, AppendAndDetach)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    EXPECT_EQ(JEX_Buffer_Append(b, "abc", -1), 3);  // negative count: up to the zero
    EXPECT_EQ(JEX_Buffer_Append(b, "defgh", 2), 5);
    // A null source or a zero count appends nothing and returns the unchanged length.
    EXPECT_EQ(JEX_Buffer_Append(b, nullptr, 5), 5);
    EXPECT_EQ(JEX_Buffer_Append(b, "x", 0), 5);
    EXPECT_EQ(JEX_Buffer_AppendByte(b, '!'), 6);
    EXPECT_EQ(JEX_Buffer_Append(nullptr, "x", 1), -1);
    EXPECT_EQ(take(JEX_Buffer_Detach(b)), std::string("abcde!"));
    EXPECT_EQ(JEX_Buffer_Detach(nullptr), nullptr);
}

TEST(BufferTest, PrintfAppendsWithoutTerminatorAndGrows)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    // Printf returns the used length: "n=42;" is 5 bytes, the bracketed text adds 5002 for 5007,
    // and 'z' makes 5008. The capacity must hold one more byte for the terminator the format
    // writes.
    EXPECT_EQ(JEX_Buffer_Printf(b, "%s=%d;", "n", 42), 5);
    std::string big(5000, 'y');
    EXPECT_EQ(JEX_Buffer_Printf(b, "[%s]", big.c_str()), 5 + 5002);
    EXPECT_GE(b->capacity, 5 + 5002 + 1);
    EXPECT_EQ(JEX_Buffer_Printf(b, "%c", 'z'), 5008);
    EXPECT_EQ(JEX_Buffer_Printf(nullptr, "x"), -1);
    EXPECT_EQ(take(JEX_Buffer_Detach(b)), "n=42;[" + big + "]z");
}

TEST(BufferTest, PrintfThatExactlyFillsTheRoom)
{
    JEX_BUFFER* b = JEX_Buffer_New();
    // The 1024 characters fill the initial capacity exactly, so only the terminator needs more
    // room: this is the edge at which Printf has to grow.
    std::string text(1024, 'q');  // needs 1025 bytes with the terminator
    EXPECT_EQ(JEX_Buffer_Printf(b, "%s", text.c_str()), 1024);
    EXPECT_EQ(take(JEX_Buffer_Detach(b)), text);
}

}  // namespace
