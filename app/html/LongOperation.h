// Long library operations (key generation, signing, the import into a
// provider) run under the shell's progress window: on a worker thread while
// the main thread keeps the window alive. Without a running toolkit (unit
// tests on the headless document) they run where they are called.
#pragma once

#include <functional>

// Runs fn under the progress window with string textId. The worker's
// exception is rethrown here, and the thread's last error afterwards is the
// one the operation left, so error boxes shown after it tell the system's
// reason.
void RunLongOperation(unsigned textId, const std::function<void()>& fn);
