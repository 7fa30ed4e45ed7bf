/*
 * Runs fn inside RunBusy on the main thread of a running application, and directly otherwise;
 * under RunBusy the last error fn left is captured where fn ran and set again on this thread,
 * whether fn returned or threw.
 */
#include "app/html/LongOperation.h"

#include <wx/app.h>
#include <wx/thread.h>

#include "app/shell/ProgressWnd.h"
#include "platform/win_error.h"

void RunLongOperation(unsigned textId, const std::function<void()>& fn)
{
    if (!wxTheApp || !wxIsMainThread()) {
        fn();
        return;
    }
    // The last error is the worker thread's own: carry it over.
    win::DWORD error = 0;
    try {
        RunBusy(textId, [&] {
            try {
                fn();
            } catch (...) {
                error = win::GetLastError();
                throw;
            }
            error = win::GetLastError();
        });
    } catch (...) {
        win::SetLastError(error);
        throw;
    }
    win::SetLastError(error);
}
