/*
 * Keeps a call trace per thread in memory and renders it as text on request. A process context,
 * made by jex_bt_init and torn down by jex_bt_done, holds a ring of thread contexts, and each
 * thread context owns a doubly linked list of records, oldest to newest: frame entries, frame
 * exits, messages and binary data. The process mutex guards the context and the ring, and each
 * thread context has its own mutex for its records; Acquire finds the caller's context under the
 * first and returns it held by the second. Before init or after done, calls that record or read
 * the trace find no context and do nothing. Leaving a frame either appends an exit record or frees
 * the frame with everything recorded inside it, so a frame's contents stay only when an error
 * mark, the keep mode or the leave mode asks for them.
 */
#include "trace/lib_jex_bt.h"
#include "trace/internal/jex_bt_internal.h"

#include "common/src/jex_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Set in every new record and zeroed by FreeRecord; CheckPointer compares it on a frame it finds
// in the thread's list.
constexpr std::uint32_t kMagic = 0x12345678;
constexpr char kSeparator = '/';  // the backslash of the Windows build
// Size of the formatting buffer, so a formatted message keeps at most 8191 characters.
constexpr std::size_t kMessageBlock = 8192;
constexpr const char* kErrorMark = "========================== ERROR ==========================";
constexpr const char* kVersionText = "lib_jex_bt verze 02.00 (May  3 2022 08:18:52)";

// A time as seconds and microseconds; wall times carry only whole milliseconds.
struct Tv {
    long sec = 0;
    long usec = 0;
};

}  // namespace

// One trace entry, kind being JEX_BT_ENTER, JEX_BT_LEAVE, JEX_BT_MESSAGE or JEX_BT_DATA. Frames
// set file, line and function; a message's line is the pending error line or 0; hasText tells a
// message with no text, printed as (*NULL*), from one with empty text. older and newer link the
// owning thread's list.
struct jex_bt_record {
    std::uint32_t kind = 0;
    std::string file;
    std::uint32_t line = 0;
    std::string function;
    Tv wall;
    Tv cpu;
    bool hasText = false;
    std::string text;
    jex_bt_record* newer = nullptr;
    jex_bt_record* older = nullptr;
    std::uint32_t magic = kMagic;
};

namespace {

// The context of one thread id. number counts contexts in creation order; indent, logDir and
// prefix are copied from the process at creation. error stays set after a mark until cleared and
// makes every later leave keep its frame; errline waits for the next message. startWall and
// startCpu are the origin of every printed time, prev and next close the ring of threads, and
// mutex guards the rest.
struct Thread {
    std::uint32_t tid = 0;
    std::uint32_t number = 0;
    std::string indent, logDir, prefix;
    jex_bt_record* oldest = nullptr;
    jex_bt_record* newest = nullptr;
    std::uint32_t keepMode = 0;
    std::uint32_t error = 0;
    std::int32_t retcode = 0;
    std::uint32_t errline = 0;
    Tv startWall, startCpu;
    bool hasMessage = false;
    std::string message;
    Thread* prev = nullptr;
    Thread* next = nullptr;
    std::mutex mutex;
};

// A registered error source, looked up by the low byte of key: its text callback gives the error
// text and its clean-up callback runs at teardown.
struct Source {
    int key = 0;
    std::string name;
    jex_bt_source_text_fn textCb = nullptr;
    jex_bt_source_cleanup_fn cleanupCb = nullptr;
    Source* next = nullptr;
    std::mutex mutex;
};

// owner is the thread id that made the context, the only one whose jex_bt_done frees it all;
// current is some member of the thread ring, moved to each thread found.
struct Process {
    std::uint32_t owner = 0;
    std::int32_t nextNumber = 0;
    Thread* current = nullptr;
    std::string indent, logDir, prefix;
    Source* sources = nullptr;  // newest registration first
};

// Null before jex_bt_init and after the owner's jex_bt_done; entry points test it before taking
// any lock.
std::atomic<Process*> g_process{nullptr};
// Chosen before init. When off, CurrentTid gives 0 for every thread, so all threads share one
// context.
std::atomic<bool> g_multiThread{false};
jex_bt_internal::ClockFn g_wallClock = nullptr;
jex_bt_internal::ClockFn g_cpuClock = nullptr;

// Created on first use and never destroyed, so late callers during exit still
// find a valid mutex.
std::mutex& ProcessMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::uint32_t CurrentTid()
{
    return g_multiThread.load() ? static_cast<std::uint32_t>(gettid()) : 0;
}

Tv WallNow()
{
    // Example: tv_nsec 987654321 becomes 987 ms, stored as 987000 microseconds.
    timespec ts{};
    if (g_wallClock)
        g_wallClock(&ts);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    // Millisecond resolution, stored as microseconds.
    return Tv{static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec / 1000000) * 1000};
}

Tv CpuNow()
{
    // User plus system time of the whole process.
    timespec ts{};
    if (g_cpuClock)
        g_cpuClock(&ts);
    else
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Unlike the wall clock, CPU time keeps microseconds: tv_nsec 1234567 gives 1234.
    return Tv{static_cast<long>(ts.tv_sec), static_cast<long>(ts.tv_nsec / 1000)};
}

Tv Subtract(Tv later, Tv earlier)
{
    const timeval a{later.sec, later.usec};
    const timeval b{earlier.sec, earlier.usec};
    timeval d{};
    // A wall clock set back must not print negative times.
    if (JEX_TimevalSubtract(&d, &a, &b))
        return Tv{};
    return Tv{static_cast<long>(d.tv_sec), static_cast<long>(d.tv_usec)};
}

char* Strdup(const std::string& s)
{
    // Allocated with malloc, so the strings returned by jex_bt_text and jex_bt_write are released
    // with free; running out of memory aborts instead of returning null.
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p)
        std::abort();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// ---- thread contexts -------------------------------------------------------

Thread* FindThread(Process* p, std::uint32_t tid)
{
    // Walks the ring once from current; the found thread becomes current, so the next search for
    // it stops at once. An empty ring or no match gives null.
    Thread* start = p->current;
    if (!start)
        return nullptr;
    Thread* t = start;
    do {
        if (t->tid == tid) {
            p->current = t;
            return t;
        }
        t = t->next;
    } while (t != start);
    return nullptr;
}

void NewThread(Process* p, std::uint32_t tid, unsigned keepMode)
{
    Thread* t = new Thread;
    t->tid = tid;
    t->number = static_cast<std::uint32_t>(p->nextNumber++);
    t->indent = p->indent;
    t->logDir = p->logDir;
    t->prefix = p->prefix;
    t->keepMode = keepMode;
    t->startWall = WallNow();
    t->startCpu = CpuNow();
    // The first context forms a ring of one; later ones go in just before current, at the ring's
    // end as seen from current, and then become current.
    if (!p->current) {
        t->prev = t->next = t;
    } else {
        Thread* c = p->current;
        t->next = c;
        t->prev = c->prev;
        c->prev->next = t;
        c->prev = t;
    }
    p->current = t;
}

void FreeRecord(jex_bt_record* r)
{
    r->magic = 0;
    delete r;
}

void FreeRecords(Thread* t)
{
    jex_bt_record* r = t->oldest;
    while (r) {
        jex_bt_record* n = r->newer;
        FreeRecord(r);
        r = n;
    }
    t->oldest = t->newest = nullptr;
}

// Finds the calling thread's context and returns it locked; the process mutex
// is held only while searching.
Thread* Acquire(std::unique_lock<std::mutex>& threadLock)
{
    // The unlocked first look spares the process mutex when tracing is off; the pointer is read
    // again under the lock because jex_bt_done may detach it in between.
    if (!g_process.load())
        return nullptr;
    std::unique_lock<std::mutex> processLock(ProcessMutex());
    Process* p = g_process.load();
    if (!p)
        return nullptr;
    Thread* t = FindThread(p, CurrentTid());
    if (!t)
        return nullptr;
    // The thread lock is taken while the process lock is still held, so jex_bt_done cannot free
    // this context between finding and locking it; the process lock drops on return.
    threadLock = std::unique_lock<std::mutex>(t->mutex);
    return t;
}

// ---- records ---------------------------------------------------------------

jex_bt_record* Append(Thread* t, std::uint32_t kind)
{
    // Stamps both clocks and links the record at the newest end; the caller fills in the rest
    // under the same thread lock.
    jex_bt_record* r = new jex_bt_record;
    r->kind = kind;
    r->wall = WallNow();
    r->cpu = CpuNow();
    r->older = t->newest;
    if (t->newest)
        t->newest->newer = r;
    else
        t->oldest = r;
    t->newest = r;
    return r;
}

void AppendMessage(Thread* t, const std::optional<std::string>& text)
{
    jex_bt_record* r = Append(t, JEX_BT_MESSAGE);
    // The pending error line goes into this message and is cleared, so it shows on this message
    // only, besides any error mark made before it.
    r->line = t->errline;
    t->errline = 0;
    if (text) {
        r->hasText = true;
        r->text = *text;
    }
}

void MarkError(Thread* t)
{
    // The mark shows the pending line without consuming it: the following
    // message carries it too.
    jex_bt_record* r = Append(t, JEX_BT_MESSAGE);
    r->line = t->errline;
    r->hasText = true;
    r->text = kErrorMark;
    t->error = 1;
}

std::optional<std::string> FormatText(const char* format, va_list ap)
{
    // A null format gives a message with no text.
    if (!format)
        return std::nullopt;
    // An unsafe format is stored as written and no argument is read.
    if (!jex_bt_internal::FormatIsSafe(format))
        return std::string(format);
    char buffer[kMessageBlock];
    errno = 0;
    // errno is cleared so that an encoding failure (EILSEQ) can be told apart from other failures,
    // after which the raw format is kept.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
    if (n < 0) {
        if (errno == EILSEQ)
            return std::string("EILSEQ in printf(), check your locale settings");
        return std::string(format);
    }
    return std::string(buffer);  // cut at 8191 characters by vsnprintf
}

void SetSaved(Thread* t, const std::optional<std::string>& text)
{
    // A null text clears hasMessage, which makes jex_bt_get_message return null.
    t->hasMessage = text.has_value();
    t->message = text ? *text : std::string();
}

// ---- fatal checks ----------------------------------------------------------

[[noreturn]] void Fatal(Thread* t, std::unique_lock<std::mutex>& lock, const std::string& text)
{
    // The mark and the text go into the trace first. The lock is released because jex_bt_write
    // takes the same non-recursive thread mutex; then the trace is written to a log file, the
    // returned path freed and the process aborted.
    MarkError(t);
    AppendMessage(t, text);
    lock.unlock();
    std::free(jex_bt_write(nullptr));
    std::abort();
}

void CheckPointer(Thread* t, std::unique_lock<std::mutex>& lock, jex_bt_record* frame)
{
    if (!frame)
        Fatal(t, lock, "jex_bt_check_pointer(): NULL pointer");
    // Only a record still in this thread's list passes, searched from the newest end; a frame
    // already freed by a leave or a rewind, or one of another thread, is unknown.
    for (jex_bt_record* r = t->newest; r; r = r->older) {
        if (r == frame) {
            if (r->magic != kMagic)
                Fatal(t, lock, "jex_bt_check_pointer(): bad magic number");
            return;
        }
    }
    Fatal(t, lock, "jex_bt_check_pointer(): unknown pointer");
}

void CheckParity(Thread* t, std::unique_lock<std::mutex>& lock, jex_bt_record* frame)
{
    // Counts from the frame to the newest record, starting at -1 so that the frame's own entry
    // brings it to 0. Example: frame entry, inner entry, inner exit gives -1+1+1-1 = 0; without
    // the inner exit it ends at 1 and the message says 1 more enter().
    int sum = -1;
    for (jex_bt_record* r = frame; r; r = r->newer) {
        if (r->kind == JEX_BT_ENTER)
            ++sum;
        else if (r->kind == JEX_BT_LEAVE)
            --sum;
    }
    if (sum != 0) {
        char text[128];
        std::snprintf(text, sizeof text, "jex_bt_check_parity(): enter/leave mismatch (%d more %s())",
                      sum > 0 ? sum : -sum, sum > 0 ? "enter" : "leave");
        Fatal(t, lock, text);
    }
}

// Frees frame's newer records; with dropFrame also the frame itself.
void Truncate(Thread* t, jex_bt_record* frame, bool dropFrame)
{
    // Every record after the frame goes, whatever its kind, so messages logged inside the frame
    // are lost too.
    jex_bt_record* r = frame->newer;
    while (r) {
        jex_bt_record* n = r->newer;
        FreeRecord(r);
        r = n;
    }
    frame->newer = nullptr;
    t->newest = frame;
    // Dropping the frame makes its older neighbour the newest, or empties the list when the frame
    // was the oldest.
    if (dropFrame) {
        t->newest = frame->older;
        if (t->newest)
            t->newest->newer = nullptr;
        else
            t->oldest = nullptr;
        FreeRecord(frame);
    }
}

// ---- text ------------------------------------------------------------------

std::string Timing(const Thread* t, const jex_bt_record* r)
{
    // Times are relative to the thread context's start and print as [wall/cpu].
    const Tv wall = Subtract(r->wall, t->startWall);
    const Tv cpu = Subtract(r->cpu, t->startCpu);
    return "[" + jex_bt_internal::FormatElapsed(wall.sec, wall.usec) + "/" +
           jex_bt_internal::FormatElapsed(cpu.sec, cpu.usec) + "]";
}

std::string Repeat(const std::string& s, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += s;
    return out;
}

std::string BuildText(const Thread* t)
{
    char head[96];
    std::snprintf(head, sizeof head, "*** thread %lu (TID=%lu)\n", static_cast<unsigned long>(t->number),
                  static_cast<unsigned long>(t->tid));
    std::string out = head;
    int depth = 0;
    for (const jex_bt_record* r = t->oldest; r; r = r->newer) {
        // An exit lowers the depth before its indentation, so the closing tag lines up with its
        // opening one.
        if (r->kind == JEX_BT_LEAVE && depth > 0)
            --depth;
        out += Repeat(t->indent, depth);
        const std::string timing = Timing(t, r);
        if (r->kind == JEX_BT_ENTER) {
            out += "<" + r->function + " @ " + r->file + ":" + std::to_string(static_cast<int>(r->line)) + " " +
                   timing + ">\n";
            ++depth;
        } else if (r->kind == JEX_BT_LEAVE) {
            out += "</" + r->function + " " + timing + ">\n";
        } else {
            out += timing + " ";
            if (r->line != 0)
                out += "L:" + std::to_string(static_cast<int>(r->line)) + " ";
            if (r->kind == JEX_BT_DATA) {
                // Data records put their Base64 lines after a line break, without continuation
                // indentation.
                out += "(binary data)\n" + r->text;
            } else if (!r->hasText) {
                out += "(*NULL*)";
            } else {
                // Later lines of a multi-line message are indented to the depth plus the width of
                // the timing and its space, so they line up under the first line's text.
                const std::string continuation = Repeat(t->indent, depth) + std::string(timing.size() + 1, ' ');
                for (char c : r->text) {
                    out += c;
                    if (c == '\n')
                        out += continuation;
                }
            }
            out += "\n";
        }
    }
    // The trace ends with the thread's return code and no final newline.
    out += "*** retcode is " + std::to_string(t->retcode);
    return out;
}

std::string Base64Lines(const unsigned char* data, std::size_t length)
{
    // Pieces of whole 72-character lines (54 bytes each), so that very large
    // data fit the encoder's int count and join with "\n" as one text would.
    constexpr std::size_t kPiece = 54u * 1024u * 1024u;
    std::string out;
    for (std::size_t done = 0; done < length;) {
        // Example: 120 MiB of data goes as two 54 MiB pieces and one of 12 MiB.
        const std::size_t n = length - done < kPiece ? length - done : kPiece;
        char* part = JEX_Base64Encode(data + done, static_cast<int>(n), 72, "\n");
        if (!part)
            std::abort();
        if (done > 0)
            out += '\n';
        out += part;
        std::free(part);
        done += n;
    }
    return out;
}

// ---- error sources ---------------------------------------------------------

// Text (and name) of the source with the key; false when the calling thread
// has no context. The callback runs under the source's mutex only.
bool SourceText(int key, std::string& text, std::string& name)
{
    if (!g_process.load())
        return false;
    std::unique_lock<std::mutex> processLock(ProcessMutex());
    Process* p = g_process.load();
    if (!p || !FindThread(p, CurrentTid()))
        return false;
    Source* s = p->sources;
    // Only the low byte of each key counts, so key 0x203 finds a source registered as 0x103.
    // Newest registrations come first, so of two with the same low byte the later one wins.
    while (s && (s->key & 0xff) != (key & 0xff))
        s = s->next;
    if (!s) {
        // An unknown key still records a message, naming no source.
        text = name = "unregistered extension";
        return true;
    }
    // The indent is copied and the source lock taken before the process lock is released, so the
    // callback runs without the process lock.
    const std::string indent = p->indent;
    std::unique_lock<std::mutex> sourceLock(s->mutex);
    processLock.unlock();
    // The callback's answer is released with free, so it has to come from malloc; a null answer or
    // no callback gives a fixed text.
    char* answer = s->textCb ? s->textCb(indent.c_str()) : nullptr;
    text = answer ? answer : "can't retrieve an error";
    std::free(answer);
    name = s->name;
    return true;
}

int SourceRecord(int key, bool mark, bool saveName)
{
    std::string text, name;
    // The text is fetched first so that the callback never runs under the thread lock; the context
    // is then looked up again.
    if (!SourceText(key, text, name))
        return 0;
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    if (mark)
        MarkError(t);
    AppendMessage(t, text);
    // This saves the source's name, not its text, as the thread's message.
    if (saveName)
        SetSaved(t, name);
    return 1;
}

// What a formatted message does besides being formatted.
enum MessageUse : unsigned { kMarkError = 1u, kLogText = 2u, kSaveText = 4u };

// The formatted message functions: the text is formatted under the thread's
// lock, then the error mark, the logged text and the saved text follow in
// that order.
int PutMessage(unsigned use, const char* format, va_list ap)
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    // The text is formatted once and reused for the logged and the saved copy.
    const auto text = FormatText(format, ap);
    if (use & kMarkError)
        MarkError(t);
    if (use & kLogText)
        AppendMessage(t, text);
    if (use & kSaveText)
        SetSaved(t, text);
    return 1;
}

}  // namespace

// ---- internals reached by tests -------------------------------------------

namespace jex_bt_internal {

std::string FormatElapsed(long seconds, long microseconds)
{
    char buffer[31];
    const int t = static_cast<int>(seconds);
    // Milliseconds are truncated and only they are padded. Example: 3725 s and 42000 µs give
    // 1:2:5.042; 75 s and 500000 µs give 1:15.500.
    const int ms = static_cast<int>(microseconds / 1000);
    if (t < 60)
        std::snprintf(buffer, sizeof buffer, "%d.%03d", t, ms);
    else if (t < 3600)
        std::snprintf(buffer, sizeof buffer, "%d:%d.%03d", t / 60, t % 60, ms);
    else
        std::snprintf(buffer, sizeof buffer, "%d:%d:%d.%03d", t / 3600, (t / 60) % 60, t % 60, ms);
    return buffer;
}

bool FormatIsSafe(const char* format)
{
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        // A % followed by % is a literal percent sign; a % at the very end reaches the terminator
        // and is refused below.
        ++p;
        if (*p == '%')
            continue;
        // Positional argument "N$".
        const char* q = p;
        while (*q >= '0' && *q <= '9')
            ++q;
        // Digits not followed by $ are a width and are left for number() to consume.
        if (q != p && *q == '$')
            p = q + 1;
        while (*p && std::strchr("-+ #0'", *p))
            ++p;
        // Consumes a width or a precision: digits, or * with an optional positional index such as
        // *3$.
        auto number = [&p]() {
            if (*p == '*') {
                ++p;
                while (*p >= '0' && *p <= '9')
                    ++p;
                if (*p == '$')
                    ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    ++p;
            }
        };
        number();
        if (*p == '.') {
            ++p;
            number();
        }
        while (*p && std::strchr("hlLqjzZt", *p))
            ++p;
        // Example: %-08.3lf passes through flags -0, width 8, precision 3, length l and conversion
        // f.
        if (!*p || !std::strchr("diouxXeEfFgGaAcspCSm", *p))
            return false;  // %n, an unknown conversion or one cut off at the end
    }
    return true;
}

int CreateExclusive(const std::string& base, std::string& path)
{
    // Tries base, then base-01 to base-98, 99 names in all.
    for (int i = 0; i < 99; ++i) {
        std::string name = base;
        if (i > 0) {
            char suffix[8];
            std::snprintf(suffix, sizeof suffix, "-%02i", i);
            name += suffix;
        }
        // O_EXCL makes an existing file count as taken rather than be reused or truncated.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = name;
            return fd;
        }
        // Only a taken name is worth another try.
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void SetClocksForTest(ClockFn wall, ClockFn cpu)
{
    // Plain stores without a lock, read by WallNow, CpuNow and jex_bt_write.
    g_wallClock = wall;
    g_cpuClock = cpu;
}

}  // namespace jex_bt_internal

// ---- setup -----------------------------------------------------------------

extern "C" {

int jex_bt_init(const char* log_dir, const char* prefix, const char* indent, unsigned keep_mode) noexcept
{
    // A second call from a thread without a context adds one for it with the given keep mode; the
    // other arguments count only on the first call.
    std::lock_guard<std::mutex> processLock(ProcessMutex());
    const std::uint32_t tid = CurrentTid();
    if (Process* p = g_process.load()) {
        if (tid != p->owner && !FindThread(p, tid))
            NewThread(p, tid, keep_mode);
        return 0;
    }
    Process* p = new Process;
    p->owner = tid;
    // Defaults: a two-space indent, prefix bt, and a log directory from JEX_DIR_BASE or else the
    // working directory.
    p->indent = indent ? indent : "  ";
    if (log_dir) {
        p->logDir = log_dir;
    } else if (const char* base = std::getenv("JEX_DIR_BASE")) {
        // Example: JEX_DIR_BASE set to /opt/jex gives /opt/jex/log/debug.
        p->logDir = std::string(base) + kSeparator + "log" + kSeparator + "debug";
    } else {
        p->logDir = std::string(".") + kSeparator;
    }
    p->prefix = prefix ? prefix : "bt";
    NewThread(p, tid, keep_mode);
    // Published only once complete, so Acquire never sees a half-built context.
    g_process.store(p);
    return 0;
}

void jex_bt_done(void) noexcept
{
    if (!g_process.load())
        return;
    std::unique_lock<std::mutex> processLock(ProcessMutex());
    Process* p = g_process.load();
    if (!p)
        return;
    const std::uint32_t tid = CurrentTid();
    // A thread other than the owner only unlinks and frees its own context.
    if (tid != p->owner) {
        Thread* t = FindThread(p, tid);
        if (!t)
            return;
        {
            std::lock_guard<std::mutex> threadLock(t->mutex);
            t->prev->next = t->next;
            t->next->prev = t->prev;
            // If it was the last in the ring the ring becomes empty; otherwise its successor
            // becomes current.
            p->current = t->next == t ? nullptr : t->next;
            FreeRecords(t);
        }
        delete t;
        return;
    }

    // Detach first so that nothing finds the context any more.
    g_process.store(nullptr);
    // From here every other call sees no context, and the threads and sources are freed without
    // the process lock.
    processLock.unlock();

    Thread* start = p->current;
    Thread* t = start;
    if (t) {
        do {
            Thread* next = t->next;
            {
                // Each thread's records are freed under its own lock, so a call that already holds
                // it finishes first.
                std::lock_guard<std::mutex> threadLock(t->mutex);
                FreeRecords(t);
            }
            delete t;
            t = next;
        } while (t != start);
    }

    // Clean-up callbacks in registration order (the list is newest first).
    Source* reversed = nullptr;
    // Reverses the newest-first list so that clean-up callbacks run in registration order.
    while (Source* s = p->sources) {
        p->sources = s->next;
        s->next = reversed;
        reversed = s;
    }
    while (Source* s = reversed) {
        reversed = s->next;
        {
            std::lock_guard<std::mutex> sourceLock(s->mutex);
            if (s->cleanupCb)
                s->cleanupCb();
        }
        delete s;
    }
    delete p;
}

int jex_bt_single_thread(void) noexcept
{
    // The thread mode can change only before init; afterwards the call returns 1 and changes
    // nothing.
    if (g_process.load())
        return 1;
    g_multiThread = false;
    return 0;
}

int jex_bt_multi_thread(void) noexcept
{
    if (g_process.load())
        return 1;
    g_multiThread = true;
    return 0;
}

const char* jex_bt_version(int* major, int* minor) noexcept
{
    if (major)
        *major = JEX_BT_VERSION_MAJOR;
    if (minor)
        *minor = JEX_BT_VERSION_MINOR;
    return kVersionText;
}

int jex_bt_check_version(const char* major, const char* minor, int fatal) noexcept
{
    // Each string must be a whole decimal number: null, empty, "2x" or out-of-range input fails.
    auto number = [](const char* s, long& out) {
        if (!s || !*s)
            return false;
        char* end = nullptr;
        errno = 0;
        out = std::strtol(s, &end, 10);
        return errno == 0 && *end == '\0';
    };
    long mj = -1, mn = -1;
    if (number(major, mj) && number(minor, mn) && mj == JEX_BT_VERSION_MAJOR && mn == JEX_BT_VERSION_MINOR)
        return 0;
    std::fprintf(stderr, "%s: neshoda verze knihovny s hlavickovymi soubory knihovny (%s.%s).\n", kVersionText,
                 major ? major : "(null)", minor ? minor : "(null)");
    // With fatal set, a mismatch aborts after the message; otherwise it returns 1.
    if (fatal)
        std::abort();
    return 1;
}

int jex_bt_register_source(int key, const char* name, jex_bt_source_text_fn text_cb,
                           jex_bt_source_cleanup_fn cleanup_cb) noexcept
{
    std::lock_guard<std::mutex> processLock(ProcessMutex());
    Process* p = g_process.load();
    // Sources can be registered only after init; without a context this returns 0.
    if (!p)
        return 0;
    Source* s = new Source;
    s->key = key;
    s->name = name ? name : "";
    s->textCb = text_cb;
    s->cleanupCb = cleanup_cb;
    s->next = p->sources;
    p->sources = s;
    return 1;
}

// ---- frames ----------------------------------------------------------------

jex_bt_record* jex_bt_enter(const char* file, int line, const char* function) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return nullptr;
    // The handle is the entry record itself. It is null when the calling thread has no context,
    // and jex_bt_leave ignores a null handle.
    jex_bt_record* r = Append(t, JEX_BT_ENTER);
    r->file = file ? file : "";
    r->line = static_cast<std::uint32_t>(line);
    r->function = function ? function : "";
    return r;
}

int jex_bt_leave(jex_bt_record* frame, int mode) noexcept
{
    if (!frame)
        return 0;
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    // A bad handle, or an inner frame still open, aborts the process after writing the trace.
    CheckPointer(t, lock, frame);
    CheckParity(t, lock, frame);
    // The exit is kept when an error is marked on the thread, when the mode is -1, or when the
    // mode is not 1 and the thread's keep mode is nonzero. Example: keep mode 0, mode 0 and no
    // error free the frame and all inside it.
    const bool keep = t->error != 0 || mode == -1 || (mode != 1 && t->keepMode != 0);
    if (keep) {
        jex_bt_record* r = Append(t, JEX_BT_LEAVE);
        r->file = frame->file;
        r->line = frame->line;
        r->function = frame->function;
    } else {
        Truncate(t, frame, true);
    }
    return 1;
}

int jex_bt_rewind(jex_bt_record* frame) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    CheckPointer(t, lock, frame);
    // Keeps the frame as the newest record and frees all after it, including inner entries that
    // never get their exits.
    Truncate(t, frame, false);
    return 1;
}

// ---- messages --------------------------------------------------------------

int jex_bt_info(const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    const int done = PutMessage(kLogText, format, ap);
    va_end(ap);
    return done;
}

int jex_bt_error(const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    const int done = PutMessage(kMarkError | kLogText, format, ap);
    va_end(ap);
    return done;
}

int jex_bt_data(const void* bytes, size_t length) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    jex_bt_record* r = Append(t, JEX_BT_DATA);
    r->hasText = true;
    // With null bytes or zero length the record holds empty text and prints only its (binary data)
    // line.
    if (bytes && length > 0)
        r->text = Base64Lines(static_cast<const unsigned char*>(bytes), length);
    return 1;
}

void jex_bt_mark_error(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    if (Thread* t = Acquire(lock))
        MarkError(t);
}

void jex_bt_clear_error(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    if (Thread* t = Acquire(lock))
        t->error = 0;
}

int jex_bt_has_error(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    return t ? static_cast<int>(t->error) : 0;
}

void jex_bt_set_mode(unsigned keep_mode) noexcept
{
    std::unique_lock<std::mutex> lock;
    if (Thread* t = Acquire(lock))
        t->keepMode = keep_mode;
}

void jex_bt_set_errline(unsigned line) noexcept
{
    std::unique_lock<std::mutex> lock;
    if (Thread* t = Acquire(lock))
        t->errline = line;
}

int jex_bt_set_retcode(int code) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return code;
    // The change is logged before it is stored; the code comes back unchanged even without a
    // context, so the call can stand in a return statement.
    AppendMessage(t, "*** retcode was set to " + std::to_string(code));
    t->retcode = code;
    return code;
}

int jex_bt_get_retcode(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    return t ? t->retcode : 0;
}

jex_bt_record* jex_bt_current_frame(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    return t ? t->newest : nullptr;
}

const char* jex_bt_current_text(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    // Null without a context, with an empty list, or when the newest record carries no text, as
    // frame entries and exits do.
    if (!t || !t->newest || !t->newest->hasText)
        return nullptr;
    return t->newest->text.c_str();
}

int jex_bt_set_message(const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    const int done = PutMessage(kSaveText, format, ap);
    va_end(ap);
    return done;
}

const char* jex_bt_get_message(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return "";
    // Without a context the answer is an empty string; with a context but no saved message, or one
    // saved from a null format, it is null.
    return t->hasMessage ? t->message.c_str() : nullptr;
}

int jex_bt_info_message(const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    const int done = PutMessage(kLogText | kSaveText, format, ap);
    va_end(ap);
    return done;
}

int jex_bt_error_message(const char* format, ...) noexcept
{
    va_list ap;
    va_start(ap, format);
    const int done = PutMessage(kMarkError | kLogText | kSaveText, format, ap);
    va_end(ap);
    return done;
}

int jex_bt_openssl_errors(int key) noexcept
{
    // The four variants differ only in adding an error mark first and in saving the source's name
    // as the message.
    return SourceRecord(key, false, false);
}

int jex_bt_openssl_error(int key) noexcept
{
    return SourceRecord(key, true, false);
}

int jex_bt_openssl_errors_msg(int key) noexcept
{
    return SourceRecord(key, false, true);
}

int jex_bt_openssl_error_msg(int key) noexcept
{
    return SourceRecord(key, true, true);
}

// ---- output ----------------------------------------------------------------

long jex_bt_elapsed(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return 0;
    const Tv d = Subtract(WallNow(), t->startWall);
    // Milliseconds since the context's start: 2 s and 345000 µs give 2345.
    return d.sec * 1000 + d.usec / 1000;
}

char* jex_bt_text(void) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return nullptr;
    // The caller frees the copy with free.
    return Strdup(BuildText(t));
}

char* jex_bt_write(FILE* stream) noexcept
{
    std::unique_lock<std::mutex> lock;
    Thread* t = Acquire(lock);
    if (!t)
        return nullptr;
    const std::string text = BuildText(t);
    const std::string logDir = t->logDir;
    const std::string prefix = t->prefix;
    const unsigned long number = t->number;
    // The trace and the names are copied so that the output is written without the thread lock.
    lock.unlock();

    if (stream) {
        std::fputs(text.c_str(), stream);
        // Writing to a caller's stream returns a fixed marker string instead of a path, still to
        // be freed.
        return Strdup("*user_defined*");
    }

    timespec now{};
    if (g_wallClock)
        g_wallClock(&now);
    else
        clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    struct tm lt { };
    char base[4096];
    if (localtime_r(&seconds, &lt)) {
        // The name is <logDir><separator><prefix>_YYYY-MM-DD_HH-MM-SS-mmm_<number> in local time
        // with milliseconds; thread number 3 ends it in _3.
        std::snprintf(base, sizeof base, "%s%c%s_%04i-%02i-%02i_%02i-%02i-%02i-%03i_%lu", logDir.c_str(), kSeparator,
                      prefix.c_str(), lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                      static_cast<int>(now.tv_nsec / 1000000), number);
    } else {
        std::snprintf(base, sizeof base, "%s%c%s_notime_%lu", logDir.c_str(), kSeparator, prefix.c_str(), number);
    }

    std::string path;
    const int fd = jex_bt_internal::CreateExclusive(base, path);
    if (fd < 0)
        return nullptr;
    // A back-trace that could not be written whole is removed rather than
    // left behind looking complete.
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        // Loops over short writes and retries after EINTR; a zero or failed write stops it.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // Sets exactly owner read and write whatever the umask left. Each step is tried, and a failure
    // of any of them removes the file.
    ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return nullptr;
    }
    return Strdup(path);
}

int jex_bt_reserved1(int) noexcept
{
    // The arguments are ignored and 0 is returned.
    return 0;
}

int jex_bt_reserved3(int, int, int) noexcept
{
    return 0;
}

}  // extern "C"
