/*
 * Exercises the JEX_LIST doubly linked list of length-tagged byte items through its C functions:
 * building, cursor moves, insertion and lookup, removal, sorting over byte windows, deduplication,
 * copying with callbacks, merging, printing and the invariant checker. Each test keeps its list in
 * the fixture's list_. TearDown then checks and frees that list even after a failed assertion, so
 * a test that frees or replaces list_ itself must leave it pointing at a live list or null.
 * Contents are read straight from pHead/pNext and each node's pData/uiLength, so the expectations
 * also pin down the node layout.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/src/jex_list.h"

namespace {

// A list filled from texts (without their zeros), freed at the end.
class ListTest : public testing::Test {
protected:
    // Running JEX_List_Check before freeing turns a broken link or count left by a test into a
    // stop of the process, as the death tests below show; a null list_ means there is nothing to
    // release.
    void TearDown() override
    {
        if (list_) {
            JEX_List_Check(list_);
            JEX_List_Free(list_);
        }
    }
    // Adds each text as one item of its byte length, with no terminating zero stored; the caller
    // owns the returned list.
    JEX_LIST* make(std::initializer_list<std::string> items)
    {
        JEX_LIST* l = JEX_List_New();
        for (const auto& s : items)
            JEX_List_AddItem(l, s.data(), static_cast<uint32_t>(s.size()));
        return l;
    }
    // Walks the nodes directly rather than through the cursor, so reading a list's contents never
    // moves its current item.
    static std::vector<std::string> contents(const JEX_LIST* l)
    {
        std::vector<std::string> out;
        for (const JEX_LIST_ITEM* p = l->pHead; p; p = p->pNext)
            out.emplace_back(reinterpret_cast<const char*>(p->pData), p->uiLength);
        return out;
    }
    // Callers use this only after placing the cursor on an item that holds data.
    static std::string currentText(const JEX_LIST* l)
    {
        return std::string(reinterpret_cast<const char*>(JEX_List_GetCurrentData(l)),
                           static_cast<size_t>(JEX_List_GetCurrentLength(l)));
    }
    // Whatever list this points to when a test ends is checked and freed in TearDown.
    JEX_LIST* list_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(ListTest, NewAndEmpty)
{
    list_ = JEX_List_New();
    EXPECT_EQ(JEX_List_IsEmpty(list_), 1);
    EXPECT_EQ(JEX_List_Count(list_), 0u);
    // A null list reports -1 from IsEmpty but 0 from Count, so a count alone cannot tell a null
    // list from an empty one.
    EXPECT_EQ(JEX_List_IsEmpty(nullptr), -1);
    EXPECT_EQ(JEX_List_Count(nullptr), 0u);
    // On an empty list every move code from 0 to 5 returns 0, including 5, which a filled list
    // rejects with -1 (see CursorMoves).
    for (int code = 0; code <= 5; ++code)
        EXPECT_EQ(JEX_List_SetCurrentItem(list_, code), 0) << code;
    EXPECT_EQ(JEX_List_SetCurrentItem(nullptr, 1), -1);
    EXPECT_EQ(JEX_List_GetCurrentData(list_), nullptr);
    // With no cursor the current length is -1, distinct from the 0 of an item that holds no data.
    EXPECT_EQ(JEX_List_GetCurrentLength(list_), -1);
    EXPECT_EQ(JEX_List_GetCurrentIndex(list_), -1);
    EXPECT_EQ(JEX_List_RemoveFirst(list_), -1);
    EXPECT_EQ(JEX_List_RemoveLast(list_), -1);
}

TEST_F(ListTest, CursorMoves)
{
    list_ = make({"a", "b", "c"});
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_NEXT), 0);  // no cursor yet
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_LAST), 1);
    EXPECT_EQ(currentText(list_), "c");
    EXPECT_EQ(JEX_List_GetCurrentIndex(list_), 2);
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_NEXT), 0);  // stays on the last item
    EXPECT_EQ(currentText(list_), "c");
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_PREV), 1);
    EXPECT_EQ(currentText(list_), "b");
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_FIRST), 1);
    // PREV on the first item also returns 0 and leaves the cursor there, as the index 0 confirms.
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_PREV), 0);
    EXPECT_EQ(JEX_List_GetCurrentIndex(list_), 0);
    // Code 5 is out of range on a filled list and returns -1 without moving the cursor, so the
    // following NEXT goes from index 0 to index 1.
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, 5), -1);
    EXPECT_EQ(JEX_List_SetCurrentItem(list_, JEX_LIST_NEXT), 1);
    EXPECT_EQ(currentText(list_), "b");
}

TEST_F(ListTest, InsertFindAndItemData)
{
    list_ = make({"x", "y"});
    // InsertItem returns the new count; index 0 puts the item before the head, so {x,y} becomes
    // {first,x,y} with count 3.
    EXPECT_EQ(JEX_List_InsertItem(list_, 0, "first", 5), 3);
    // An index equal to the count, here 3, appends at the tail.
    EXPECT_EQ(JEX_List_InsertItem(list_, 3, "end", 3), 4);
    // Index 2 inserts before the item now at 2, so {first,x,y,end} becomes {first,x,mid,y,end}.
    EXPECT_EQ(JEX_List_InsertItem(list_, 2, "mid", 3), 5);
    // With 5 items the largest accepted index is 5; 6 gives -1 and the contents check below shows
    // nothing changed.
    EXPECT_EQ(JEX_List_InsertItem(list_, 6, "bad", 3), -1);
    EXPECT_EQ(JEX_List_InsertItem(nullptr, 0, "bad", 3), -1);
    EXPECT_EQ(contents(list_), (Strings{"first", "x", "mid", "y", "end"}));

    EXPECT_EQ(std::string(reinterpret_cast<char*>(JEX_List_GetItemData(list_, 2)), 3), "mid");
    // GetItemData takes a zero-based index; 5 is one past the last item and gives null.
    EXPECT_EQ(JEX_List_GetItemData(list_, 5), nullptr);
    JEX_LIST_ITEM* found = JEX_List_FindItem(list_, "y", 1);
    ASSERT_NE(found, nullptr);
    // FindItem returns the node itself, here the one before the tail, at index 3.
    EXPECT_EQ(found, list_->pTail->pPrev);
    EXPECT_EQ(JEX_List_FindItem(list_, "mi", 2), nullptr);  // the length counts too
}

TEST_F(ListTest, ItemsWithoutDataAndRemoval)
{
    list_ = make({"a", "b", "c"});
    // A zero length stores no data even when a pointer is given; the item still counts.
    EXPECT_EQ(JEX_List_AddItem(list_, "ignored", 0), 4);
    // A null pointer with a non-zero length also makes an empty item, whose length is kept as 0,
    // as the invariant checker requires.
    EXPECT_EQ(JEX_List_AddItem(list_, nullptr, 5), 5);
    JEX_List_SetCurrentItem(list_, JEX_LIST_LAST);
    EXPECT_EQ(JEX_List_GetCurrentData(list_), nullptr);
    EXPECT_EQ(JEX_List_GetCurrentLength(list_), 0);
    EXPECT_EQ(list_->pTail->uiLength, 0u);
    // Searching for null data of length 0 matches one of the two empty items.
    EXPECT_NE(JEX_List_FindItem(list_, nullptr, 0), nullptr);

    EXPECT_EQ(JEX_List_RemoveLast(list_), 4);  // the cursor item
    // Removing the cursor's item clears the cursor rather than moving it to a neighbour.
    EXPECT_EQ(list_->pCurrent, nullptr);
    EXPECT_EQ(JEX_List_RemoveLast(list_), 3);
    JEX_List_SetCurrentItem(list_, JEX_LIST_LAST);
    // RemoveFirst returns the count left: a,b,c minus a leaves 2.
    EXPECT_EQ(JEX_List_RemoveFirst(list_), 2);
    EXPECT_EQ(currentText(list_), "c");  // another item's removal keeps the cursor
    EXPECT_EQ(contents(list_), (Strings{"b", "c"}));
    EXPECT_EQ(JEX_List_RemoveFirst(list_), 1);
    EXPECT_EQ(JEX_List_RemoveFirst(list_), 0);
    // Removing the last remaining item must reset both head and tail to null.
    EXPECT_EQ(list_->pHead, nullptr);
    EXPECT_EQ(list_->pTail, nullptr);
}

TEST_F(ListTest, SortByBytes)
{
    list_ = make({"b", "a", "ab"});
    // Sort returns 1 on success; byte order puts a prefix before its longer forms, so "a" precedes
    // "ab" and both precede "b".
    EXPECT_EQ(JEX_List_Sort(list_, JEX_List_CompareBytes, nullptr), 1);
    EXPECT_EQ(contents(list_), (Strings{"a", "ab", "b"}));
    // The descending comparator reverses the whole order, the prefix rule included, so "ab" now
    // precedes "a".
    EXPECT_EQ(JEX_List_Sort(list_, JEX_List_CompareBytesDesc, nullptr), 1);
    EXPECT_EQ(contents(list_), (Strings{"b", "ab", "a"}));
    EXPECT_EQ(JEX_List_Sort(nullptr, JEX_List_CompareBytes, nullptr), -1);
    // A null comparator is refused with -1 just as a null list is.
    EXPECT_EQ(JEX_List_Sort(list_, nullptr, nullptr), -1);
}

TEST_F(ListTest, SortWindowsAndStability)
{
    // Items "<key>:<tag>": sorting by the one-byte window at offset 0 keeps
    // the order of equal keys.
    list_ = make({"2:a", "1:b", "2:c", "1:d", "0:e"});
    JEX_List_SetCurrentItem(list_, JEX_LIST_FIRST);  // the cursor stays with its item
    // SortEx with offset 0 and length 1 compares only the first byte; equal keys keep their input
    // order, so b stays before d and a before c.
    EXPECT_EQ(JEX_List_SortEx(list_, 0, 1, JEX_List_CompareBytes, nullptr), 1);
    EXPECT_EQ(contents(list_), (Strings{"0:e", "1:b", "1:d", "2:a", "2:c"}));
    // The cursor was on "2:a" at the head and follows that item to index 3.
    EXPECT_EQ(currentText(list_), "2:a");
    // A window from offset 2 to the end.
    EXPECT_EQ(JEX_List_SortEx(list_, 2, 0, JEX_List_CompareBytesDesc, nullptr), 1);
    // Length 0 runs the window to each item's end, here the one-byte tags, so descending by tag
    // gives e,d,c,b,a whatever the keys.
    EXPECT_EQ(contents(list_), (Strings{"0:e", "1:d", "2:c", "1:b", "2:a"}));
}

TEST_F(ListTest, SortWindowUpToZeroByte)
{
    list_ = JEX_List_New();
    // Each array holds 6 bytes before its own terminator, with a zero byte at offset 2.
    const char a[] = "zz\0aaa", b[] = "zy\0zzz";
    JEX_List_AddItem(list_, a, 6);
    JEX_List_AddItem(list_, b, 6);
    // Length -1 ends the window at the first zero byte, so only the two-byte prefixes are compared
    // and "zy" sorts first.
    EXPECT_EQ(JEX_List_SortEx(list_, 0, -1, JEX_List_CompareBytes, nullptr), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list_->pHead->pData), 2), "zy");
}

TEST_F(ListTest, SortStopsAtItemsTooShortForTheWindow)
{
    list_ = make({"abcdefg", "abcd"});
    // "abcd" has only 4 bytes, so offset 4 leaves it no window; SortEx returns 0 and the order
    // stays as it was.
    EXPECT_EQ(JEX_List_SortEx(list_, 4, 0, JEX_List_CompareBytes, nullptr), 0);
    EXPECT_EQ(contents(list_), (Strings{"abcdefg", "abcd"}));
    EXPECT_EQ(JEX_List_SortEx(list_, 2, 3, JEX_List_CompareBytes, nullptr), 0);  // window past the end
    EXPECT_EQ(contents(list_), (Strings{"abcdefg", "abcd"}));
    // Offset 1 and length 3 cover bytes 1 to 3, which both items hold, so this sort succeeds.
    EXPECT_EQ(JEX_List_SortEx(list_, 1, 3, JEX_List_CompareBytesDesc, nullptr), 1);
}

TEST_F(ListTest, SortByIntegers)
{
    list_ = JEX_List_New();
    // Each value is stored as its four raw bytes, so the integer comparators read the items as
    // native integers.
    for (int32_t v : {5, -3, 100000, 0, -70000})
        JEX_List_AddItem(list_, &v, sizeof v);
    // memcpy reads each item's bytes without assuming its data is aligned for int32_t.
    auto values = [this] {
        std::vector<int32_t> out;
        for (const JEX_LIST_ITEM* p = list_->pHead; p; p = p->pNext) {
            int32_t v;
            std::memcpy(&v, p->pData, sizeof v);
            out.push_back(v);
        }
        return out;
    };
    EXPECT_EQ(JEX_List_Sort(list_, JEX_List_CompareInt, nullptr), 1);
    EXPECT_EQ(values(), (std::vector<int32_t>{-70000, -3, 0, 5, 100000}));
    EXPECT_EQ(JEX_List_Sort(list_, JEX_List_CompareIntDesc, nullptr), 1);
    EXPECT_EQ(values(), (std::vector<int32_t>{100000, 5, 0, -3, -70000}));

    int8_t small = -1;
    int64_t big = 1;
    int16_t mid = -2;
    unsigned char three[3] = {9, 9, 9};
    // CompareInt accepts operands of different widths: a one-byte -1 against an eight-byte 1
    // compares as -1 < 1 and gives -1.
    EXPECT_EQ(JEX_List_CompareInt(reinterpret_cast<unsigned char*>(&small), 1, reinterpret_cast<unsigned char*>(&big),
                                  8, nullptr),
              -1);
    // A two-byte -2 against a one-byte -1 gives -1, so each width is read as signed.
    EXPECT_EQ(JEX_List_CompareInt(reinterpret_cast<unsigned char*>(&mid), 2, reinterpret_cast<unsigned char*>(&small),
                                  1, nullptr),
              -1);
    EXPECT_EQ(JEX_List_CompareInt(three, 3, three, 3, nullptr), 0);  // other lengths read as 0
    // The descending comparator flips the result for the same pair, giving 1.
    EXPECT_EQ(JEX_List_CompareIntDesc(reinterpret_cast<unsigned char*>(&small), 1,
                                      reinterpret_cast<unsigned char*>(&big), 8, nullptr),
              1);
}

TEST_F(ListTest, Unique)
{
    list_ = make({"a", "b", "a", "a"});
    // Unique removes later items equal to an earlier one, not only adjacent repeats, and keeps the
    // first of each: a,b,a,a becomes a,b.
    EXPECT_EQ(JEX_List_Unique(list_, JEX_List_CompareBytes, nullptr), 1);
    EXPECT_EQ(contents(list_), (Strings{"a", "b"}));

    // The first list is freed by hand before list_ is reassigned, so TearDown sees only the
    // second.
    JEX_List_Free(list_);
    list_ = make({"1:x", "2:y", "1:z", "3:x"});
    JEX_List_SetCurrentItem(list_, JEX_LIST_LAST);
    // The window at offset 2 of length 1 is the tag byte: "3:x" repeats the tag of "1:x" and is
    // dropped, while "1:z" stays though its key repeats.
    EXPECT_EQ(JEX_List_UniqueEx(list_, 2, 1, JEX_List_CompareBytes, nullptr), 1);
    EXPECT_EQ(contents(list_), (Strings{"1:x", "2:y", "1:z"}));
    EXPECT_EQ(list_->pCurrent, nullptr);  // the removed cursor item clears the cursor

    // Offset 3 lies past the end of every three-byte item, so UniqueEx returns 0 and removes
    // nothing.
    EXPECT_EQ(JEX_List_UniqueEx(list_, 3, 0, JEX_List_CompareBytes, nullptr), 0);
    EXPECT_EQ(JEX_List_Unique(nullptr, JEX_List_CompareBytes, nullptr), -1);
}

TEST_F(ListTest, CopyAndAppend)
{
    list_ = make({"one", "two", "three"});
    // Copy gives a new list that the caller must free.
    JEX_LIST* copy = JEX_List_Copy(list_);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(contents(copy), contents(list_));
    EXPECT_NE(copy->pHead->pData, list_->pHead->pData);  // own copies
    EXPECT_EQ(currentText(list_), "three");              // the walk moved the source's cursor
    JEX_List_Check(copy);

    JEX_LIST* empty = JEX_List_New();
    JEX_LIST* emptyCopy = JEX_List_Copy(empty);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(JEX_List_Count(emptyCopy), 0u);
    EXPECT_EQ(JEX_List_Copy(nullptr), nullptr);

    // AppendList returns the number of items added, here the 3 of list_.
    EXPECT_EQ(JEX_List_AppendList(copy, list_), 3);
    EXPECT_EQ(contents(copy), (Strings{"one", "two", "three", "one", "two", "three"}));
    // An empty or null source adds nothing and returns 0; only a null target is an error.
    EXPECT_EQ(JEX_List_AppendList(copy, empty), 0);
    EXPECT_EQ(JEX_List_AppendList(copy, nullptr), 0);
    EXPECT_EQ(JEX_List_AppendList(nullptr, list_), -1);
    EXPECT_EQ(JEX_List_AppendList(list_, list_), 3);  // a list appended to itself
    // Self-append copies the 3 original items once, giving 6.
    EXPECT_EQ(JEX_List_Count(list_), 6u);
    JEX_List_Check(copy);
    // copy, empty and emptyCopy are not held by the fixture, so each is freed here.
    JEX_List_Free(copy);
    JEX_List_Free(empty);
    JEX_List_Free(emptyCopy);
}

// Copy callback that upper-cases the first byte; counts destructor calls.
int g_freed = 0;
// Returns a new malloc'ed block of the same length with its first byte upper-cased.
void* upperFirst(const void* data, uint32_t length)
{
    auto* p = static_cast<unsigned char*>(std::malloc(length));
    std::memcpy(p, data, length);
    p[0] = static_cast<unsigned char>(std::toupper(p[0]));
    return p;
}
// Returns null for any item whose first byte is 'b', which drives CopyEx into its error path.
void* failOnB(const void* data, uint32_t length)
{
    if (static_cast<const char*>(data)[0] == 'b')
        return nullptr;
    return upperFirst(data, length);
}
// Counts each call so a test can see how many data blocks a list released.
void countingFree(void* p)
{
    ++g_freed;
    std::free(p);
}

TEST_F(ListTest, CopyExWithCallbacks)
{
    list_ = make({"abc", "xyz"});
    JEX_List_AddItem(list_, nullptr, 0);
    // The empty source item comes out empty in the copy, so only two blocks are built by the
    // callback.
    JEX_LIST* copy = JEX_List_CopyEx(list_, upperFirst, countingFree);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(contents(copy), (Strings{"Abc", "Xyz", ""}));
    g_freed = 0;
    JEX_List_Free(copy);  // the free callback is the copy's destructor
    // Two, not three: the item without data gives the destructor nothing to release.
    EXPECT_EQ(g_freed, 2);

    JEX_List_Free(list_);
    list_ = make({"abc", "bcd", "cde"});
    g_freed = 0;
    // When the second item fails, CopyEx returns null and releases the block it had already built.
    EXPECT_EQ(JEX_List_CopyEx(list_, failOnB, countingFree), nullptr);
    EXPECT_EQ(g_freed, 1);  // the item copied before the failure
}

TEST_F(ListTest, FreeExDestructorPrecedence)
{
    JEX_LIST* l = JEX_List_NewEx(countingFree);
    JEX_List_AddItem(l, "a", 1);
    JEX_List_AddItem(l, "b", 1);
    JEX_List_AddItem(l, nullptr, 0);
    g_freed = 0;
    // A null destructor argument falls back to the one given to NewEx, which runs for the two
    // items with data.
    JEX_List_FreeEx(l, nullptr);
    EXPECT_EQ(g_freed, 2);

    l = JEX_List_New();
    JEX_List_AddItem(l, "a", 1);
    g_freed = 0;
    // A list made by New has no destructor of its own, so the one passed to FreeEx is used.
    JEX_List_FreeEx(l, countingFree);
    EXPECT_EQ(g_freed, 1);
    // Freeing a null list is accepted.
    JEX_List_FreeEx(nullptr, countingFree);
}

TEST_F(ListTest, Merge)
{
    list_ = make({"a", "b"});
    JEX_List_SetCurrentItem(list_, JEX_LIST_FIRST);
    JEX_LIST* other = make({"c", "d", "e"});
    EXPECT_EQ(JEX_List_Merge(list_, other), 0);  // other's record is freed
    // The merged items are linked after list_'s tail, and the cursor on "a" is kept.
    EXPECT_EQ(contents(list_), (Strings{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(JEX_List_Count(list_), 5u);
    EXPECT_EQ(currentText(list_), "a");
    JEX_List_Check(list_);

    EXPECT_EQ(JEX_List_Merge(list_, JEX_List_New()), 0);  // nothing changes
    EXPECT_EQ(JEX_List_Count(list_), 5u);

    JEX_LIST* into = JEX_List_New();
    // Merging into an empty target takes over the source's items and sets head and tail, which
    // Check then verifies.
    EXPECT_EQ(JEX_List_Merge(into, make({"x"})), 0);
    EXPECT_EQ(contents(into), (Strings{"x"}));
    JEX_List_Check(into);
    JEX_List_Free(into);

    EXPECT_EQ(JEX_List_Merge(list_, nullptr), -1);
    // Merging a list into itself is refused with -1, as is a null source.
    EXPECT_EQ(JEX_List_Merge(list_, list_), -1);
}

TEST_F(ListTest, Print)
{
    list_ = make({"abc", "hello"});
    JEX_List_AddItem(list_, nullptr, 0);
    char* text = nullptr;
    size_t size = 0;
    // open_memstream collects the output in a malloc'ed buffer that text and size describe after
    // fclose.
    FILE* stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    JEX_List_Print(list_, stream);
    // Printing a null list adds nothing, as the expected text holds only one header.
    JEX_List_Print(nullptr, stream);
    std::fclose(stream);
    // Each line carries a two-digit zero-based index, the length and the raw bytes; an item
    // without data prints an empty Data field.
    EXPECT_EQ(std::string(text, size), "***** Display list containing 3 items. *****\n"
                                       "00:\tLength=3\tData=abc\n"
                                       "01:\tLength=5\tData=hello\n"
                                       "02:\tLength=0\tData=\n");
    std::free(text);
}

using ListDeathTest = ListTest;

TEST_F(ListDeathTest, CheckStopsOnBrokenInvariants)
{
    // The threadsafe style re-executes the test binary for each death check instead of forking the
    // current process state.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    list_ = make({"a", "b", "c"});
    JEX_List_Check(list_);  // a sound list passes

    // Each case corrupts one field, expects Check to stop with the failing assertion's text, then
    // restores the field so the next case starts from a sound list.
    list_->uiNumber = 4;
    // The expected message is a regular expression, so its parentheses are escaped.
    EXPECT_DEATH(JEX_List_Check(list_), "iCount == \\(int\\)\\(list->uiNumber\\)");
    list_->uiNumber = 3;

    JEX_LIST_ITEM* middle = list_->pHead->pNext;
    JEX_LIST_ITEM* saved = middle->pPrev;
    middle->pPrev = nullptr;
    EXPECT_DEATH(JEX_List_Check(list_), "p2->pPrev == p1");
    middle->pPrev = saved;

    uint32_t length = middle->uiLength;
    // A data pointer with length 0 breaks the rule that data and a non-zero length go together.
    middle->uiLength = 0;
    EXPECT_DEATH(JEX_List_Check(list_), "p1->pData \\? p1->uiLength != 0 : p1->uiLength == 0");
    middle->uiLength = length;

    JEX_LIST_ITEM* tail = list_->pTail;
    // A tail that still has a successor must be caught.
    list_->pTail = middle;
    EXPECT_DEATH(JEX_List_Check(list_), "list->pTail->pNext == NULL");
    list_->pTail = tail;

    JEX_LIST_ITEM* head = list_->pHead;
    // Head equal to tail is allowed only for an empty list or a single item; with 3 items it is
    // rejected.
    list_->pHead = list_->pTail;
    EXPECT_DEATH(JEX_List_Check(list_),
                 "list->pHead == list->pTail \\? \\(list->pHead == NULL\\) \\|\\| \\(list->uiNumber < 2\\) : "
                 "list->pHead != NULL");
    list_->pHead = head;
    // With every field restored the list passes again, so TearDown can check and free it.
    JEX_List_Check(list_);
    // Check accepts a null list.
    JEX_List_Check(nullptr);
}

TEST_F(ListDeathTest, PrintStopsOnAShortWrite)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    list_ = make({"data that cannot be written"});
    // Writes to /dev/full fail for lack of space; unbuffered mode makes the first write fail
    // inside Print itself rather than at fclose.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    // Any message is accepted: only the termination on a short write is checked.
    EXPECT_DEATH(JEX_List_Print(list_, full), "");
    std::fclose(full);
}

}  // namespace
