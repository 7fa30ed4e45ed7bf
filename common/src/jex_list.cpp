// Doubly linked list of byte blocks.
#include "common/src/jex_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/src/internal/jex_alloc.h"

using jexcommon::xcalloc;
using jexcommon::xmalloc;

namespace {

// The bytes of an item that a comparison sees; false when the item is too
// short for the window.
bool itemWindow(const JEX_LIST_ITEM* item, uint32_t offset, int32_t length, const unsigned char** data, uint32_t* size)
{
    // offset must lie inside the item, so an empty item, or an offset at the item's end, fails
    // even with length 0.
    if (item->uiLength <= offset)
        return false;
    uint32_t rest = item->uiLength - offset;
    const unsigned char* p = item->pData + offset;
    // Take a 10-byte item with offset 2. Length 4 gives bytes 2 to 5 and length 0 gives the 8
    // bytes 2 to 9. A negative length stops before the first zero byte after offset, or takes all
    // 8 bytes when there is none.
    if (length > 0) {
        if (static_cast<uint32_t>(length) > rest)
            return false;
        *size = static_cast<uint32_t>(length);
    } else if (length == 0) {
        *size = rest;
    } else {
        const void* zero = std::memchr(p, 0, rest);
        *size = zero ? static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - p) : rest;
    }
    *data = p;
    return true;
}

// Detaches item from its neighbours, updating pHead or pTail at the ends. The data are freed with
// free, whatever the list's pfnFree is.
void unlinkItem(JEX_LIST* list, JEX_LIST_ITEM* item)
{
    if (item->pPrev)
        item->pPrev->pNext = item->pNext;
    else
        list->pHead = item->pNext;
    if (item->pNext)
        item->pNext->pPrev = item->pPrev;
    else
        list->pTail = item->pPrev;
    // Clearing the cursor keeps it from pointing at the freed item.
    if (list->pCurrent == item)
        list->pCurrent = nullptr;
    std::free(item->pData);
    std::free(item);
    --list->uiNumber;
}

// Swaps the neighbours a and b (b follows a); the items move, not the data.
void swapNeighbours(JEX_LIST* list, JEX_LIST_ITEM* a, JEX_LIST_ITEM* b)
{
    // prev and next are saved first, because a->pPrev and b->pNext are overwritten below.
    JEX_LIST_ITEM* prev = a->pPrev;
    JEX_LIST_ITEM* next = b->pNext;
    if (prev)
        prev->pNext = b;
    else
        list->pHead = b;
    b->pPrev = prev;
    b->pNext = a;
    a->pPrev = b;
    a->pNext = next;
    if (next)
        next->pPrev = a;
    else
        list->pTail = a;
}

// memcpy reads the bytes in machine byte order and also works on unaligned item data; the value is
// sign-extended to 64 bits.
int64_t readInt(const unsigned char* p, uint32_t size)
{
    switch (size) {
    case 1: {
        int8_t v;
        std::memcpy(&v, p, 1);
        return v;
    }
    case 2: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        int64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    default:
        return 0;
    }
}

// Prints the condition text and this source file, then aborts; noreturn tells the compiler that
// the failing path ends here.
[[noreturn]] void assertionFailed(const char* text, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, __FILE__, line);
    std::fflush(stderr);
    std::abort();
}

// Runs in every build type: a broken list must stop the program.
#define JEX_LIST_ASSERT(cond, text)                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            assertionFailed(text, __LINE__);                                                                           \
    } while (0)

}  // namespace

extern "C" {

JEX_LIST* JEX_List_New(void)
{
    return JEX_List_NewEx(nullptr);
}

JEX_LIST* JEX_List_NewEx(JEX_LIST_FREE_FN pfnFree)
{
    auto* list = static_cast<JEX_LIST*>(xcalloc(1, sizeof(JEX_LIST)));
    list->pfnFree = pfnFree;
    return list;
}

void JEX_List_FreeEx(JEX_LIST* list, JEX_LIST_FREE_FN pfnFree)
{
    if (!list)
        return;
    // The destructor is chosen in this order: the argument, then the list's pfnFree, then free.
    // The item records themselves always go to free.
    JEX_LIST_FREE_FN destroy = pfnFree ? pfnFree : list->pfnFree ? list->pfnFree : std::free;
    for (JEX_LIST_ITEM* p = list->pHead; p;) {
        JEX_LIST_ITEM* next = p->pNext;
        // Items without data are skipped, so destroy never receives NULL.
        if (p->pData)
            destroy(p->pData);
        std::free(p);
        p = next;
    }
    std::free(list);
}

void JEX_List_Free(JEX_LIST* list)
{
    JEX_List_FreeEx(list, nullptr);
}

int JEX_List_IsEmpty(const JEX_LIST* list)
{
    if (!list)
        return -1;
    return list->uiNumber == 0 ? 1 : 0;
}

uint32_t JEX_List_Count(const JEX_LIST* list)
{
    return list ? list->uiNumber : 0;
}

int JEX_List_SetCurrentItem(JEX_LIST* list, int code)
{
    if (!list)
        return -1;
    // On an empty list every code gives 0, even an unknown one.
    if (!list->pHead)
        return 0;
    JEX_LIST_ITEM* target;
    switch (code) {
    case JEX_LIST_FIRST:
        target = list->pHead;
        break;
    case JEX_LIST_LAST:
        target = list->pTail;
        break;
    case JEX_LIST_PREV:
        // PREV and NEXT need a cursor; without one they return 0 and the cursor stays unset.
        target = list->pCurrent ? list->pCurrent->pPrev : nullptr;
        break;
    case JEX_LIST_NEXT:
        target = list->pCurrent ? list->pCurrent->pNext : nullptr;
        break;
    default:
        return -1;
    }
    // Stepping past either end returns 0 and leaves the cursor where it was.
    if (!target)
        return 0;
    list->pCurrent = target;
    return 1;
}

unsigned char* JEX_List_GetCurrentData(const JEX_LIST* list)
{
    return list && list->pCurrent ? list->pCurrent->pData : nullptr;
}

int64_t JEX_List_GetCurrentLength(const JEX_LIST* list)
{
    return list && list->pCurrent ? static_cast<int64_t>(list->pCurrent->uiLength) : -1;
}

int64_t JEX_List_GetCurrentIndex(const JEX_LIST* list)
{
    if (!list || !list->pCurrent)
        return -1;
    // The position is not stored, so it is found by walking from the head, which takes time linear
    // in the list length.
    int64_t index = 0;
    for (const JEX_LIST_ITEM* p = list->pHead; p; p = p->pNext, ++index)
        if (p == list->pCurrent)
            return index;
    return -1;
}

JEX_LIST_ITEM* JEX_List_FindItem(const JEX_LIST* list, const void* bytes, uint32_t length)
{
    if (!list)
        return nullptr;
    for (JEX_LIST_ITEM* p = list->pHead; p; p = p->pNext) {
        if (p->uiLength != length)
            continue;
        // Zero-length items have no data, so they match on length alone; for other lengths, NULL
        // bytes never match.
        if (length == 0 || (bytes && std::memcmp(p->pData, bytes, length) == 0))
            return p;
    }
    return nullptr;
}

unsigned char* JEX_List_GetItemData(const JEX_LIST* list, uint32_t position)
{
    if (!list || position >= list->uiNumber)
        return nullptr;
    const JEX_LIST_ITEM* p = list->pHead;
    // The p check stops the walk if the links hold fewer items than uiNumber.
    for (uint32_t i = 0; p && i < position; ++i)
        p = p->pNext;
    return p ? p->pData : nullptr;
}

int64_t JEX_List_InsertItem(JEX_LIST* list, uint32_t position, const void* bytes, uint32_t length)
{
    if (!list || position > list->uiNumber)
        return -1;
    // This check comes before the allocation, so a full list is left unchanged.
    if (list->uiNumber >= JEX_LIST_MAX_ITEMS)
        return -3;
    auto* item = static_cast<JEX_LIST_ITEM*>(xcalloc(1, sizeof(JEX_LIST_ITEM)));
    // NULL bytes or a length of 0 give an item with pData NULL and uiLength 0, which is the
    // pairing JEX_List_Check requires.
    if (bytes && length) {
        item->pData = static_cast<unsigned char*>(xmalloc(length));
        std::memcpy(item->pData, bytes, length);
        item->uiLength = length;
    }
    if (!list->pHead) {
        list->pHead = list->pTail = item;
    } else if (position == list->uiNumber) {
        item->pPrev = list->pTail;
        list->pTail->pNext = item;
        list->pTail = item;
    } else {
        // Here position is below uiNumber, so the walk stops on an existing item and the new item
        // goes in front of it: position 0 on A,B gives X,A,B.
        JEX_LIST_ITEM* before = list->pHead;
        for (uint32_t i = 0; i < position; ++i)
            before = before->pNext;
        item->pPrev = before->pPrev;
        item->pNext = before;
        if (before->pPrev)
            before->pPrev->pNext = item;
        else
            list->pHead = item;
        before->pPrev = item;
    }
    // The return value is the new count, e.g. 3 after inserting into a list of two.
    return ++list->uiNumber;
}

int64_t JEX_List_AddItem(JEX_LIST* list, const void* bytes, uint32_t length)
{
    if (!list)
        return -1;
    // Position uiNumber means append at the tail.
    return JEX_List_InsertItem(list, list->uiNumber, bytes, length);
}

int64_t JEX_List_RemoveFirst(JEX_LIST* list)
{
    if (!list || !list->pHead)
        return -1;
    unlinkItem(list, list->pHead);
    return list->uiNumber;
}

int64_t JEX_List_RemoveLast(JEX_LIST* list)
{
    if (!list || !list->pTail)
        return -1;
    unlinkItem(list, list->pTail);
    return list->uiNumber;
}

int JEX_List_SortEx(JEX_LIST* list, uint32_t offset, int32_t length, JEX_LIST_COMPARE_FN compare, void* callerValue)
{
    if (!list || !compare)
        return -1;
    // Bubble sort: passes repeat until one pass makes no swap. Only a strictly greater left window
    // causes a swap, so items with equal windows keep their order.
    bool swapped;
    do {
        swapped = false;
        for (JEX_LIST_ITEM* p = list->pHead; p && p->pNext;) {
            JEX_LIST_ITEM* q = p->pNext;
            const unsigned char *a, *b;
            uint32_t aSize, bSize;
            // Windows are taken pair by pair as the pass moves on. An item that is too short
            // returns 0 and keeps any swaps already made.
            if (!itemWindow(p, offset, length, &a, &aSize) || !itemWindow(q, offset, length, &b, &bSize))
                return 0;
            if (compare(a, aSize, b, bSize, callerValue) > 0) {
                swapNeighbours(list, p, q);  // p moves on with its larger value
                swapped = true;
            } else {
                p = q;
            }
        }
    } while (swapped);
    return 1;
}

int JEX_List_Sort(JEX_LIST* list, JEX_LIST_COMPARE_FN compare, void* callerValue)
{
    return JEX_List_SortEx(list, 0, 0, compare, callerValue);
}

int JEX_List_UniqueEx(JEX_LIST* list, uint32_t offset, int32_t length, JEX_LIST_COMPARE_FN compare, void* callerValue)
{
    if (!list || !compare)
        return -1;
    // For each item, every later item with an equal window is removed, so the first of a set of
    // equal items stays and the order of the rest is kept. The cost is quadratic in the count.
    for (JEX_LIST_ITEM* p = list->pHead; p; p = p->pNext) {
        const unsigned char* a;
        uint32_t aSize;
        // Returning 0 here keeps the removals already done.
        if (!itemWindow(p, offset, length, &a, &aSize))
            return 0;
        for (JEX_LIST_ITEM* q = p->pNext; q;) {
            // next is read before unlinkItem frees q.
            JEX_LIST_ITEM* next = q->pNext;
            const unsigned char* b;
            uint32_t bSize;
            if (!itemWindow(q, offset, length, &b, &bSize))
                return 0;
            // The removed item's data are released with free through unlinkItem, not with the
            // list's pfnFree.
            if (compare(a, aSize, b, bSize, callerValue) == 0)
                unlinkItem(list, q);
            q = next;
        }
    }
    return 1;
}

int JEX_List_Unique(JEX_LIST* list, JEX_LIST_COMPARE_FN compare, void* callerValue)
{
    return JEX_List_UniqueEx(list, 0, 0, compare, callerValue);
}

int JEX_List_CompareBytes(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength, void*)
{
    // The common prefix decides first; if it is equal, the shorter window ranks first, so "ab" <
    // "abc". With no common bytes, memcmp is not called, so the NULL data of an empty item never
    // reaches it.
    uint32_t common = aLength < bLength ? aLength : bLength;
    int r = common ? std::memcmp(a, b, common) : 0;
    if (r != 0)
        return r < 0 ? -1 : 1;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

int JEX_List_CompareBytesDesc(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                              void* callerValue)
{
    // CompareBytes returns only -1, 0 or 1, so negating its result gives the reverse order.
    return -JEX_List_CompareBytes(a, aLength, b, bLength, callerValue);
}

int JEX_List_CompareInt(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength, void*)
{
    // Windows of different sizes compare by value, so a 1-byte -1 sorts before an 8-byte 0; a
    // window of any other length reads as 0.
    int64_t x = readInt(a, aLength), y = readInt(b, bLength);
    return x > y ? 1 : x < y ? -1 : 0;
}

int JEX_List_CompareIntDesc(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                            void* callerValue)
{
    return -JEX_List_CompareInt(a, aLength, b, bLength, callerValue);
}

JEX_LIST* JEX_List_CopyEx(JEX_LIST* list, JEX_LIST_COPY_FN pfnCopy, JEX_LIST_FREE_FN pfnFree)
{
    if (!list)
        return nullptr;
    JEX_LIST* copy = JEX_List_NewEx(pfnFree);
    // The walk uses the source's own cursor, which ends on the source's last item; on an empty
    // source the cursor is not moved.
    for (int moved = JEX_List_SetCurrentItem(list, JEX_LIST_FIRST); moved == 1;
         moved = JEX_List_SetCurrentItem(list, JEX_LIST_NEXT)) {
        const JEX_LIST_ITEM* item = list->pCurrent;
        int64_t r;
        // An item without data has nothing to hand to the copy callback.
        if (pfnCopy && item->pData) {
            // AddItem copies the callback's result again, and the result is then released with
            // free, so pfnCopy must return memory from malloc.
            void* data = pfnCopy(item->pData, item->uiLength);
            if (!data) {
                // The partial copy is freed with pfnFree, or with free when pfnFree is NULL.
                JEX_List_FreeEx(copy, pfnFree);
                return nullptr;
            }
            r = JEX_List_AddItem(copy, data, item->uiLength);
            std::free(data);
        } else {
            // When pfnCopy is NULL, every item is copied byte for byte by AddItem; otherwise only
            // items without data are.
            r = JEX_List_AddItem(copy, item->pData, item->uiLength);
        }
        if (r < 0) {
            JEX_List_FreeEx(copy, pfnFree);
            return nullptr;
        }
    }
    return copy;
}

JEX_LIST* JEX_List_Copy(JEX_LIST* list)
{
    return JEX_List_CopyEx(list, nullptr, nullptr);
}

int64_t JEX_List_AppendList(JEX_LIST* list, JEX_LIST* other)
{
    if (!list)
        return -1;
    if (!other || !other->pHead)
        return 0;
    // The count is taken first, so a list appended to itself copies its
    // items once.
    uint32_t count = other->uiNumber;
    // The limit is tested as a subtraction, so the sum of the two counts is never formed in
    // uint32_t.
    if (count > JEX_LIST_MAX_ITEMS - list->uiNumber)
        return -1;
    // The walk moves other's cursor, which ends on the last item copied.
    JEX_List_SetCurrentItem(other, JEX_LIST_FIRST);
    for (uint32_t i = 0; i < count; ++i) {
        if (JEX_List_AddItem(list, other->pCurrent->pData, other->pCurrent->uiLength) < 0)
            return -1;
        // Not stepping after the last copy keeps the cursor on the last source item, even when
        // other is list itself and the new copies follow that item.
        if (i + 1 < count)
            JEX_List_SetCurrentItem(other, JEX_LIST_NEXT);
    }
    return count;
}

int JEX_List_Merge(JEX_LIST* list, JEX_LIST* other)
{
    if (!list || !other || list == other)
        return -1;
    if (other->uiNumber > JEX_LIST_MAX_ITEMS - list->uiNumber)
        return -1;
    // An empty other only has its record freed.
    if (other->pHead) {
        if (list->pTail) {
            // other's items are relinked, not copied. Once in list they fall under list's pfnFree,
            // and other's own pfnFree and cursor are lost with its record.
            list->pTail->pNext = other->pHead;
            other->pHead->pPrev = list->pTail;
        } else {
            list->pHead = other->pHead;
        }
        list->pTail = other->pTail;
        list->uiNumber += other->uiNumber;
    }
    // Only the record is freed; the items now belong to list, and other must not be used again.
    std::free(other);
    return 0;
}

void JEX_List_Print(JEX_LIST* list, FILE* stream)
{
    if (!list || !stream)
        return;
    // Each item's bytes are written raw after its index and length; a short write aborts the
    // program.
    std::fprintf(stream, "***** Display list containing %u items. *****\n", list->uiNumber);
    unsigned index = 0;
    for (const JEX_LIST_ITEM* p = list->pHead; p; p = p->pNext, ++index) {
        std::fprintf(stream, "%02u:\tLength=%u\tData=", index, p->uiLength);
        if (p->uiLength && std::fwrite(p->pData, 1, p->uiLength, stream) != p->uiLength)
            std::abort();
        std::fputc('\n', stream);
    }
}

void JEX_List_Check(const JEX_LIST* list)
{
    if (!list)
        return;
    // Head and tail may be equal only for an empty list or a list of one item; when they differ,
    // there must be a head.
    JEX_LIST_ASSERT(list->pHead == list->pTail ? (list->pHead == NULL) || (list->uiNumber < 2) : list->pHead != NULL,
                    "list->pHead == list->pTail ? (list->pHead == NULL) || (list->uiNumber < 2) : "
                    "list->pHead != NULL");
    if (list->pHead)
        JEX_LIST_ASSERT(list->pHead->pPrev == NULL, "list->pHead->pPrev == NULL");
    if (list->pTail)
        JEX_LIST_ASSERT(list->pTail->pNext == NULL, "list->pTail->pNext == NULL");
    const JEX_LIST_ITEM* p1 = list->pHead;
    int64_t iCount = 0;
    while (p1) {
        // An item has data exactly when its length is nonzero.
        JEX_LIST_ASSERT(p1->pData ? p1->uiLength != 0 : p1->uiLength == 0,
                        "p1->pData ? p1->uiLength != 0 : p1->uiLength == 0");
        if (p1->pData) {
            // Touch the first and last byte: a block that is too short shows
            // up under the memory checkers.
            volatile unsigned char first = p1->pData[0], last = p1->pData[p1->uiLength - 1];
            (void)first;
            (void)last;
        }
        ++iCount;
        const JEX_LIST_ITEM* p2 = p1->pNext;
        if (!p2)
            break;
        JEX_LIST_ASSERT(p2->pPrev == p1, "p2->pPrev == p1");
        // A cycle would walk for ever; more items than counted is broken anyway.
        if (iCount > static_cast<int64_t>(list->uiNumber))
            break;
        p1 = p2;
    }
    // p1 is the last item reached and must be the tail. On an empty list both p1 and pTail are
    // NULL. If the walk stopped on a count overrun, p1 still has a successor, so this check fails.
    JEX_LIST_ASSERT(p1 == list->pTail, "p1 == list->pTail");
    JEX_LIST_ASSERT(iCount == (int64_t)(list->uiNumber), "iCount == (int)(list->uiNumber)");
}

}  // extern "C"
