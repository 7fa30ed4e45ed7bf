/*
 * jex_list: a doubly linked list of byte blocks. Each item holds a private
 * copy of its bytes; the list has a cursor for walking and can be sorted,
 * cleaned of duplicates, copied, appended and merged with comparison
 * callbacks that look at a window of each item.
 *
 * Window of an item for (offset, length): the bytes from offset, length bytes
 * long when length > 0, the rest of the item when 0, up to the first zero
 * byte when negative.
 *
 * A failed allocation stops the process (abort).
 */
#ifndef JEX_COMMON_SRC_JEX_LIST_H
#define JEX_COMMON_SRC_JEX_LIST_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JEX_LIST_MAX_ITEMS 0xFFFFFEFFu

typedef struct JEX_LIST_ITEM_st {
    struct JEX_LIST_ITEM_st* pPrev;
    struct JEX_LIST_ITEM_st* pNext;
    unsigned char* pData; /* own copy, NULL when uiLength is 0 */
    uint32_t uiLength;
} JEX_LIST_ITEM;

/* Destructor of an item's data, used when the list is freed. */
typedef void (*JEX_LIST_FREE_FN)(void* data);
/* Compares two windows: below 0, 0 or above 0. */
typedef int (*JEX_LIST_COMPARE_FN)(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                                   void* callerValue);
/* Makes a new copy (freed with free) of an item's data, NULL on failure. */
typedef void* (*JEX_LIST_COPY_FN)(const void* data, uint32_t length);

typedef struct JEX_LIST_st {
    JEX_LIST_ITEM* pHead;
    JEX_LIST_ITEM* pTail;
    JEX_LIST_ITEM* pCurrent; /* the cursor, NULL when not set */
    uint32_t uiNumber;
    JEX_LIST_FREE_FN pfnFree;
} JEX_LIST;

/* Cursor moves of JEX_List_SetCurrentItem. */
#define JEX_LIST_FIRST 1
#define JEX_LIST_LAST 2
#define JEX_LIST_PREV 3
#define JEX_LIST_NEXT 4

JEX_LIST* JEX_List_New(void);
JEX_LIST* JEX_List_NewEx(JEX_LIST_FREE_FN pfnFree);
/* Item data go to the list's destructor, else free. NULL does nothing. */
void JEX_List_Free(JEX_LIST* list);
/* The given destructor takes precedence over the list's. */
void JEX_List_FreeEx(JEX_LIST* list, JEX_LIST_FREE_FN pfnFree);

/* 1 empty, 0 not, -1 for NULL. */
int JEX_List_IsEmpty(const JEX_LIST* list);
uint32_t JEX_List_Count(const JEX_LIST* list);

/* 1 moved; 0 for an empty list, no cursor or no such neighbour (the cursor
 * stays); -1 for NULL or an unknown code. */
int JEX_List_SetCurrentItem(JEX_LIST* list, int code);
unsigned char* JEX_List_GetCurrentData(const JEX_LIST* list);
/* Length of the cursor item, -1 without cursor. */
int64_t JEX_List_GetCurrentLength(const JEX_LIST* list);
/* Position from 0 of the cursor item, -1 without cursor. */
int64_t JEX_List_GetCurrentIndex(const JEX_LIST* list);

/* First item with that length and those bytes, or NULL. */
JEX_LIST_ITEM* JEX_List_FindItem(const JEX_LIST* list, const void* bytes, uint32_t length);
/* Data of the item at position (from 0) or NULL. */
unsigned char* JEX_List_GetItemData(const JEX_LIST* list, uint32_t position);

/* New count; -1 for a NULL list or a position above the count; -3 when the
 * list is full. The item gets its own copy of the bytes (none for NULL bytes
 * or length 0). */
int64_t JEX_List_InsertItem(JEX_LIST* list, uint32_t position, const void* bytes, uint32_t length);
int64_t JEX_List_AddItem(JEX_LIST* list, const void* bytes, uint32_t length);
/* New count, -1 when there is no such item. The data are freed with free. */
int64_t JEX_List_RemoveFirst(JEX_LIST* list);
int64_t JEX_List_RemoveLast(JEX_LIST* list);

/* Stable bubble sort by the windows; 1 sorted, 0 stopped at an item too short
 * for the window, -1 for a NULL list or callback. */
int JEX_List_SortEx(JEX_LIST* list, uint32_t offset, int32_t length, JEX_LIST_COMPARE_FN compare, void* callerValue);
int JEX_List_Sort(JEX_LIST* list, JEX_LIST_COMPARE_FN compare, void* callerValue);
/* Removes every later item whose window equals an earlier one's; 1 done, 0
 * stopped at an item too short, -1 for a NULL list or callback. */
int JEX_List_UniqueEx(JEX_LIST* list, uint32_t offset, int32_t length, JEX_LIST_COMPARE_FN compare, void* callerValue);
int JEX_List_Unique(JEX_LIST* list, JEX_LIST_COMPARE_FN compare, void* callerValue);

/* Built-in comparisons (they ignore the caller value). */
int JEX_List_CompareBytes(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                          void* callerValue);
int JEX_List_CompareBytesDesc(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                              void* callerValue);
/* Windows of 1, 2, 4 or 8 bytes read as signed integers in stored byte order;
 * other lengths read as 0. */
int JEX_List_CompareInt(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                        void* callerValue);
int JEX_List_CompareIntDesc(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                            void* callerValue);

/* New list with copies of all items, or NULL. The walk moves the source's
 * cursor (to its last item). */
JEX_LIST* JEX_List_Copy(JEX_LIST* list);
JEX_LIST* JEX_List_CopyEx(JEX_LIST* list, JEX_LIST_COPY_FN pfnCopy, JEX_LIST_FREE_FN pfnFree);
/* Copies every item of other to the end of list; the number appended, 0 when
 * other is empty or NULL, -1 on failure. */
int64_t JEX_List_AppendList(JEX_LIST* list, JEX_LIST* other);
/* Moves other's items behind list's and frees other's record; 0, or -1 for a
 * NULL argument (or the same list twice, or a count above the maximum). */
int JEX_List_Merge(JEX_LIST* list, JEX_LIST* other);

void JEX_List_Print(JEX_LIST* list, FILE* stream);
/* Stops the program on a broken invariant. */
void JEX_List_Check(const JEX_LIST* list);

#ifdef __cplusplus
}
#endif

#endif /* JEX_COMMON_SRC_JEX_LIST_H */
