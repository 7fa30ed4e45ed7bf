// A global operator new that fails on request, for the tests of what the
// layer answers when an allocation inside it fails. It replaces the
// allocator of the whole process, so only the test binary built for this
// links it.
#pragma once

namespace failing_new {

// The allocation this thread makes after `passing` more that succeed throws
// std::bad_alloc, once; the others are untouched. Allocations the C++
// library's compiled code makes are neither counted nor failed, but for
// those of its streams.
void FailAfter(long passing);
// Ends the request; true when the failure happened.
bool Disarm();

}  // namespace failing_new
