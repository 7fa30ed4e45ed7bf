// The secure-PIN-entry notice: while a PIN is typed on a PIN-pad reader's
// keypad, a small window tells the user what to enter and how to confirm or
// cancel on the reader. Nothing is typed into the window.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Sorvat::Core {

// An X11 window id; 0 for none.
using NativeWindow = unsigned long;

class SPEDlgImpl {
public:
    // kind: the prompt (0 to 9, see SPEDlgDefault); imageId: the picture on
    // the left (low 16 bits 0 keep the previous one).
    virtual void Show(std::uint32_t kind, std::uint32_t imageId, NativeWindow parent) = 0;
    virtual void Hide() = 0;
    virtual ~SPEDlgImpl() = default;
};

class SPEDlgWindow;

// The core's own notice. GTK allows windows on the main thread only, and the
// caller blocks in the reader while the notice shows, so each notice is a bare
// X11 window with its own display connection, run by a thread of its own.
class SPEDlgDefault : public SPEDlgImpl {
public:
    SPEDlgDefault();
    ~SPEDlgDefault() override;

    void Show(std::uint32_t kind, std::uint32_t imageId, NativeWindow parent) override;
    void Hide() override;

    std::uint32_t GetImageId() const { return m_imageId; }
    std::uint32_t GetKind() const { return m_kind; }

    // The prompt of a kind in a language (0 English, 1 Czech, 2 Slovak), UTF-8,
    // with the cancel line; out-of-range values give the English PIN prompt.
    static std::string PromptText(std::uint32_t kind, std::uint32_t languageIndex);
    // "SorvatCSP - SPE [" program path "]".
    static std::string Caption();

    // The language of the prompts; by default the store's ini ("Global").
    static void SetLanguageIndexForTest(int index);

private:
    std::mutex m_mutex;
    std::uint32_t m_threadId = 0;
    std::uint32_t m_imageId = 102;
    NativeWindow m_parent = 0;
    std::uint32_t m_kind = 0;
    std::vector<std::unique_ptr<SPEDlgWindow>> m_windows;
};

// The process-wide default notice.
SPEDlgDefault& DefaultSPEDlg();
// The core's current notice (the default one unless another was set).
SPEDlgImpl& GetSPEDlg();
// Makes `dialog` the current notice; null restores the default one.
void SetSPEDlg(SPEDlgImpl* dialog);

}  // namespace Sorvat::Core
