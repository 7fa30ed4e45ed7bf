// Script and counters of the test-only PKCS#11 module (FakeModule.cpp),
// reached by the tests through dlsym on the loaded library.
#pragma once

#include <cstddef>

#include <p11-kit/pkcs11.h>

struct FakeCounters {
    int initialize;
    int finalize;
    int getSlotList;
    int getSlotListEx;
    CK_BBOOL lastExFlag;
    int getAttributeValue;
    int findInit;
    int find;
    int findFinal;
    int openSessions;
};

extern "C" {
typedef void (*FakeResetFn)();
typedef void (*FakeSetInfoFn)(const char* manufacturer, const char* description);
// Slot counts the library reports, one per listing call; the last repeats.
typedef void (*FakeSetSlotCountsFn)(const CK_ULONG* counts, std::size_t n);
typedef void (*FakeSetAttrFn)(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const void* value, std::size_t size);
typedef void (*FakeSetAttrRvFn)(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_RV rv);
// A faulty module's answers for one attribute: CKR_OK with these lengths,
// one per call (the last repeats), and nothing written.
typedef void (*FakeSetAttrClaimsFn)(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const CK_ULONG* lengths,
                                    std::size_t n);
// The search answer: handles, and optionally a failure at the n-th C_FindObjects (1-based).
typedef void (*FakeSetFindFn)(const CK_OBJECT_HANDLE* handles, std::size_t n, int failAtCall, CK_RV failRv);
typedef void (*FakeGetCountersFn)(FakeCounters* out);
// A module that takes one attribute per call: every template of more than one
// answers rv with each entry unavailable (CKR_OK: templates are answered).
typedef void (*FakeRefuseTemplatesFn)(CK_RV rv);
// The template size of every C_GetAttributeValue call so far, in order.
typedef std::size_t (*FakeGetTemplateSizesFn)(CK_ULONG* out, std::size_t max);
}
