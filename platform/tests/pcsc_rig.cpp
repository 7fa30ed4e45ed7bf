/*
 * Runs a real pcscd for smart-card tests: it has its own socket and optionally two virtual cards
 * that its vpcd driver reaches over loopback TCP. PrivateSocketPath makes a private folder once
 * per process and points PCSCLITE_CSOCK_NAME at a socket inside it. Start binds two Cards on
 * adjacent free ports and starts a serving thread for each. StartDaemon then writes the vpcd
 * config, binds the socket, and forks pcscd with it as fd 3 under systemd-style
 * LISTEN_FDS/LISTEN_PID. It polls with SCard calls until the daemon answers, or until both readers
 * show a card. Stop ends pcscd before the cards, then removes the daemon's folder.
 */
#include "pcsc_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/win_scard.h"

extern char** environ;

namespace pcsc_test {

namespace fs = std::filesystem;

namespace {

// Fixed install locations; Unavailable checks them before anything starts.
constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

// mkdtemp replaces the XXXXXX and creates the folder readable only by its owner. An empty path
// comes back on failure.
fs::path MakePrivateFolder(const char* prefix)
{
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return {};
    return tmpl;
}

// recv may return fewer bytes than asked, so it loops. A result of 0 (peer closed) or an error
// gives false.
bool ReadAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE that would end
// the process.
bool WriteAll(int fd, const void* data, std::size_t size)
{
    auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The private socket folder goes when the process ends.
struct FolderAtExit {
    fs::path folder;
    ~FolderAtExit()
    {
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }
};

// Both statics are set up once, on the first call. owner is constructed first, so it is destroyed
// after path.
const fs::path& PrivateSocketPath()
{
    static FolderAtExit owner;
    static const fs::path path = [] {
        owner.folder = MakePrivateFolder("jexpcsc-");
        fs::path socket = owner.folder / "pcscd.comm";
        // Overwrites any existing value, so pcsc-lite clients in this process and in children
        // started later reach the private socket rather than the system one.
        setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
        return socket;
    }();
    return path;
}

// Returns true with a reason when pcscd is not executable, the vpcd driver is not readable, or
// neither /run/pcscd nor /run is writable.
bool PcscRig::Unavailable(std::string& why)
{
    if (access(kPcscd, X_OK) != 0 || access(kVpcdDriver, R_OK) != 0) {
        why = "pcscd or the vsmartcard-vpcd driver is not installed";
        return true;
    }
    // pcscd 1.9 keeps its pid file in /run/pcscd whatever its socket is.
    if (access("/run/pcscd", W_OK) != 0 && access("/run", W_OK) != 0) {
        why = "pcscd cannot write /run/pcscd as this user";
        return true;
    }
    return false;
}

// One virtual card: listens on 127.0.0.1 and answers vpcd's frames (2-byte
// big-endian length, then the payload): 0x04 asks for the ATR, 0x00/0x01/
// 0x02 power off/on/reset need no answer, anything else is an APDU, answered
// "instruction not supported".
class PcscRig::Card {
public:
    explicit Card(std::vector<std::uint8_t> atr) : atr_(std::move(atr)) { }
    ~Card() { Stop(); }

    bool Listen(std::uint16_t port)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_ < 0)
            return false;
        int one = 1;
        // SO_REUSEADDR allows binding a port still held by a recently closed socket.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0) {
            ::close(listen_);
            listen_ = -1;
            return false;
        }
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        return true;
    }

    void Run()
    {
        // The stop pipe must exist before the thread starts. If it cannot be made, no thread runs
        // and Stop skips the join.
        if (pipe2(stop_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { Serve(); });
    }

    // Writing one byte wakes the thread's poll. After the join every descriptor is closed and set
    // to -1, so a second Stop, such as the one from the destructor, does nothing.
    void Stop()
    {
        if (thread_.joinable()) {
            char c = 1;
            (void)!::write(stop_[1], &c, 1);
            thread_.join();
        }
        for (int* fd : {&listen_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    std::uint16_t port() const { return port_; }

private:
    // Serves one vpcd connection at a time. While a client is connected only its socket is polled,
    // not listen_, and a dropped client sends the loop back to accepting.
    void Serve()
    {
        int client = -1;
        for (;;) {
            pollfd fds[2] = {{stop_[0], POLLIN, 0}, {client >= 0 ? client : listen_, POLLIN, 0}};
            // A failed poll, as on EINTR, is simply retried.
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (!fds[1].revents)
                continue;
            if (client < 0) {
                // If accept fails, client stays -1 and the next round polls listen_ again.
                client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            if (!Answer(client)) {
                ::close(client);
                client = -1;
            }
        }
        if (client >= 0)
            ::close(client);
    }

    bool Answer(int client)
    {
        std::uint8_t head[2];
        if (!ReadAll(client, head, 2))
            return false;
        // For example, a head of {0x00, 0x01} followed by 0x04 is an ATR request, answered by the
        // ATR with its own two-byte length.
        std::size_t n = (static_cast<std::size_t>(head[0]) << 8) | head[1];
        std::vector<std::uint8_t> frame(n);
        if (n > 0 && !ReadAll(client, frame.data(), n))
            return false;
        std::vector<std::uint8_t> reply;
        if (n == 1 && frame[0] == 0x04) {
            reply = atr_;
        } else if (n == 1) {
            return true;
        } else {
            reply = {0x6D, 0x00};
        }
        // The length goes high byte first, then low byte, matching the frames read in.
        std::uint8_t out[2] = {static_cast<std::uint8_t>(reply.size() >> 8), static_cast<std::uint8_t>(reply.size())};
        return WriteAll(client, out, 2) && WriteAll(client, reply.data(), reply.size());
    }

    std::vector<std::uint8_t> atr_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

PcscRig::PcscRig() = default;
PcscRig::~PcscRig()
{
    Stop();
}

// Slot 0 gives " 00 00" after kReaderBase, and any other slot gives " 00 01".
std::string PcscRig::ReaderName(int slot)
{
    return std::string(kReaderBase) + (slot == 0 ? " 00 00" : " 00 01");
}

std::wstring PcscRig::ReaderNameW(int slot)
{
    std::string n = ReaderName(slot);
    // Widens each byte to one wchar_t, which keeps the name only for ASCII text.
    return std::wstring(n.begin(), n.end());
}

bool PcscRig::Start(const std::vector<std::uint8_t>& atr0, const std::vector<std::uint8_t>& atr1, std::string& why)
{
    if (Unavailable(why))
        return false;
    const fs::path& socketPath = PrivateSocketPath();
    if (socketPath.empty()) {
        why = "no private folder for the pcscd socket";
        return false;
    }

    // vpcd's second reader uses the next port: find a free pair.
    for (int attempt = 0; attempt < 50 && !cards_[1]; ++attempt) {
        auto first = std::make_unique<Card>(atr0);
        if (!first->Listen(0))
            continue;
        auto second = std::make_unique<Card>(atr1);
        if (first->port() == 65535 || !second->Listen(static_cast<std::uint16_t>(first->port() + 1)))
            continue;
        cards_[0] = std::move(first);
        cards_[1] = std::move(second);
    }
    if (!cards_[1]) {
        why = "no free pair of loopback ports";
        return false;
    }
    // The threads start only once both ports are bound.
    cards_[0]->Run();
    cards_[1]->Run();
    return StartDaemon(true, why);
}

bool PcscRig::StartWithoutReaders(std::string& why)
{
    if (Unavailable(why))
        return false;
    return StartDaemon(false, why);
}

bool PcscRig::StartDaemon(bool withReaders, std::string& why)
{
    const fs::path& socketPath = PrivateSocketPath();
    folder_ = MakePrivateFolder("jexpcscd-");
    fs::create_directories(folder_ / "conf");
    if (withReaders) {
        // DEVICENAME and CHANNELID give only the first card's port; the second reader is expected
        // on the next one.
        std::ofstream conf(folder_ / "conf" / "vpcd");
        conf << "FRIENDLYNAME \"" << kReaderBase << "\"\n"
             << "DEVICENAME 127.0.0.1:" << cards_[0]->port() << "\n"
             << "LIBPATH " << kVpcdDriver << "\n"
             << "CHANNELID " << cards_[0]->port() << "\n";
    }

    // The listening socket pcscd takes over.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied at most sun_path - 1 bytes long. addr was zeroed, so the path stays terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ::unlink(socketPath.c_str());
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
        if (sock >= 0)
            ::close(sock);
        why = "cannot bind the pcscd socket";
        return false;
    }

    // Everything the child needs is prepared before the fork.
    std::string logPath = (folder_ / "pcscd.log").string();
    std::string confPath = (folder_ / "conf").string();
    std::vector<std::string> env;
    // Inherited LISTEN_* values are dropped so pcscd sees only the ones added here.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LISTEN_", 7) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("LISTEN_FDS=1");
    // LISTEN_PID must name the process that runs pcscd, which is the child. The digits are
    // therefore appended in the child into this preallocated buffer.
    char listenPid[32] = "LISTEN_PID=";
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(listenPid);
    envp.push_back(nullptr);
    const char* argv[] = {"pcscd", "--foreground", "--config", confPath.c_str(), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        int fd = sock;
        // pcscd takes the listening socket from fd 3. dup2 leaves the copy open across execve, and
        // when sock is already 3 its close-on-exec flag is cleared directly.
        if (fd != 3) {
            dup2(fd, 3);
        } else {
            fcntl(3, F_SETFD, 0);
        }
        // The log descriptor is close-on-exec, but its dup2 copies on stdout and stderr stay open
        // for pcscd.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        char digits[20];
        int n = 0;
        // Digits come out least significant first and are reversed below: pid 4321 gives "1234"
        // and then appends "4321". Twenty places fit any pid_t.
        for (pid_t self = getpid(); self > 0; self /= 10)
            digits[n++] = static_cast<char>('0' + self % 10);
        char* p = listenPid + std::strlen(listenPid);
        while (n > 0)
            *p++ = digits[--n];
        *p = '\0';
        execve(kPcscd, const_cast<char**>(argv), envp.data());
        // _exit skips atexit and static destructors, so the child does not remove the parent's
        // private folder.
        _exit(127);
    }
    ::close(sock);
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    daemon_ = pid;

    // Ready when both readers report their card.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // pcscd has already ended: it is reaped here and its log named.
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            why = "pcscd ended at start-up (see " + logPath + ")";
            return false;
        }
        win::SCARDCONTEXT ctx = 0;
        // Without readers, a context that can be established means the daemon is up.
        if (win::SCardEstablishContext(win::SCARD_SCOPE_USER, nullptr, nullptr, &ctx) == 0 && !withReaders) {
            win::SCardReleaseContext(ctx);
            return true;
        }
        if (ctx != 0) {
            std::wstring r0 = ReaderNameW(0), r1 = ReaderNameW(1);
            win::SCARD_READERSTATEW states[2] = {};
            states[0].szReader = r0.c_str();
            states[1].szReader = r1.c_str();
            // A timeout of 0 reads the current state at once. Both readers must show
            // SCARD_STATE_PRESENT.
            bool ready = win::SCardGetStatusChangeW(ctx, 0, states, 2) == 0 &&
                         (states[0].dwEventState & win::SCARD_STATE_PRESENT) &&
                         (states[1].dwEventState & win::SCARD_STATE_PRESENT);
            win::SCardReleaseContext(ctx);
            if (ready)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = withReaders ? "pcscd did not show both cards in time" : "pcscd did not come up in time";
    return false;
}

// SIGTERM, then up to 100 checks 50 ms apart (about 5 s). Only then SIGKILL and a blocking wait.
void PcscRig::Stop()
{
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = waitpid(daemon_, &status, WNOHANG) == daemon_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, &status, 0);
        }
        daemon_ = -1;
    }
    // The cards go after pcscd: vpcd does not survive losing its card.
    for (auto& c : cards_)
        c.reset();
    // The folder is cleared after removal, so repeated calls do nothing.
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
}

}  // namespace pcsc_test
