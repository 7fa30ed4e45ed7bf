// The key-container core's way to fail, shared by its files: OpenSSL's
// error queue is cleared (the code tells what failed), the thread's last
// error is set, and the answer is false.
#pragma once

#include "platform/win_types.h"

namespace win::keys::detail {

bool Fail(DWORD code);

}  // namespace win::keys::detail
