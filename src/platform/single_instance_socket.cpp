/*
 * Lets the first copy of a program hold a per-user lock file and answer later copies over a Unix
 * socket in the same private folder. claim_single_instance checks the folder, then tries the lock
 * without blocking. If the lock is held, hand_over connects, sends the launch text, half-closes
 * and waits for "ok". If it is free, it binds and listens and gives lock and socket to a
 * SocketListener, whose thread serves one connection at a time: it checks the peer's user, reads
 * the whole message, acknowledges it and passes the parsed launch to the handler.
 */
#include "platform/single_instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>


namespace vexo::platform {
namespace {

// Largest hand-over accepted, 1 << 20 = 1048576 bytes; the 2000 ms limit applies to each wait for
// the socket, not to the whole exchange.
constexpr size_t max_message = 1 << 20;
constexpr int io_timeout_ms = 2000;

// Reads errno, so it must be called right after the failing call.
std::string sys_error(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd_ = std::exchange(o.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The folder must be ours alone: a real folder (not a link), owned by this user, no access for
// group or others. One that someone else made first is refused rather than used.
Result<std::filesystem::path> private_folder(const SingleInstanceOptions& options) {
    std::filesystem::path root;
    if (options.runtime_root) root = *options.runtime_root;
    else root = std::filesystem::temp_directory_path();
    auto folder = root / (options.name + "-" + std::to_string(::getuid()));
    // An existing folder is not an error here: the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error("make " + folder.string()));
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link fails the folder test; the
    // mask 077 keeps the group and other bits, so 0700 passes and 0750 fails.
    if (::lstat(folder.c_str(), &st) != 0) return fail(sys_error("inspect " + folder.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("the folder " + folder.string() + " is not private to this user");
    return folder;
}

bool wait_io(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    // A signal interrupting the poll restarts it with the full time-out; a hang-up counts as
    // ready, so the following recv or send reports the end.
    do r = ::poll(&p, 1, io_timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP));
}

Result<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_io(fd, POLLOUT)) return fail("the running copy did not take the hand-over");
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(sys_error("send"));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Reads until the peer closes its side; none on time-out or an oversized message.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        if (!wait_io(fd, POLLIN)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        // The limit is checked after each chunk: exactly max_message bytes are accepted, one more
        // fails.
        if (out.size() > max_message) return std::nullopt;
    }
}

sockaddr_un socket_address(const std::filesystem::path& path, bool& fits) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto text = path.string();
    fits = text.size() < sizeof addr.sun_path;
    if (fits) std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

class SocketListener final : public InstanceListener {
public:
    SocketListener(Fd lock, Fd server, std::filesystem::path socket_path, std::function<void(LaunchHandOver)> handler)
        : lock_(std::move(lock)), server_(std::move(server)), socket_path_(std::move(socket_path)),
          handler_(std::move(handler)) {
        int p[2];
        // The pipe wakes serve when the destructor writes one byte to it.
        if (::pipe2(p, O_CLOEXEC) == 0) {
            stop_read_ = Fd(p[0]);
            stop_write_ = Fd(p[1]);
        }
        // The thread starts last, after every member it reads has been set.
        thread_ = std::jthread([this] { serve(); });
    }

    ~SocketListener() override {
        if (stop_write_) {
            char c = 1;
            (void)!::write(stop_write_.get(), &c, 1);
        }
        // The join comes before the unlink, and the members close after this body in reverse
        // order, so the lock descriptor closes last and the flock is released only once the socket
        // file is gone.
        if (thread_.joinable()) thread_.join();
        ::unlink(socket_path_.c_str());
    }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{server_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            int r = ::poll(p, stop_read_ ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop is checked before the server, so pending connections are not served once a
            // stop is asked for.
            if (stop_read_ && (p[1].revents & POLLIN)) return;
            if (!(p[0].revents & POLLIN)) continue;
            Fd client(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            handle(client.get());
        }
    }

    void handle(int fd) {
        ucred peer{};
        socklen_t len = sizeof peer;
        // Connections from another user are closed without an answer.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
        auto text = read_all(fd);
        if (!text) return;
        auto launch = read_hand_over(*text);
        if (!launch) return;
        (void)send_all(fd, "ok");
        if (handler_) handler_(std::move(*launch));
    }

    Fd lock_, server_;
    std::filesystem::path socket_path_;
    std::function<void(LaunchHandOver)> handler_;
    Fd stop_read_, stop_write_;
    std::jthread thread_;
};

Result<void> hand_over(const sockaddr_un& addr, const LaunchHandOver& self) {
    std::string text = hand_over_text(self);
    // The first copy may still be starting its listener: try for a short while.
    std::string last_error;
    // Only a failed connect is retried: 40 tries with 50 ms between them, about 2 s; anything
    // after the connect ends the attempt at once.
    for (int attempt = 0; attempt < 40; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(sys_error("socket"));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            last_error = sys_error("connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (auto sent = send_all(fd.get(), text); !sent) return sent;
        ::shutdown(fd.get(), SHUT_WR);
        auto answer = read_all(fd.get());
        if (!answer || *answer != "ok") return fail("the running copy did not take the hand-over");
        return {};
    }
    return fail("the running copy could not be reached (" + last_error + ")");
}

}  // namespace

Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options, const LaunchHandOver& self,
                                            std::function<void(LaunchHandOver)> on_launch) {
    auto folder = private_folder(options);
    if (!folder) return fail(folder.error());
    auto socket_path = *folder / "instance.sock";
    bool fits = false;
    auto addr = socket_address(socket_path, fits);
    if (!fits) return fail("the socket path is too long: " + socket_path.string());

    auto lock_path = *folder / "instance.lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(sys_error("open " + lock_path.string()));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another process holds the lock; the empty claim's handed_over() then
        // answers true.
        if (errno != EWOULDBLOCK) return fail(sys_error("lock " + lock_path.string()));
        if (auto handed = hand_over(addr, self); !handed) return fail(handed.error());
        return InstanceClaim{};
    }

    // We hold the lock: any socket file left is stale (its owner ended without cleaning up).
    ::unlink(socket_path.c_str());
    Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server) return fail(sys_error("socket"));
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(sys_error("bind " + socket_path.string()));
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(server.get(), 8) != 0) return fail(sys_error("listen"));
    InstanceClaim claim;
    // The lock and server descriptors move into the listener, so the lock stays held and the
    // socket stays open for as long as the claim keeps it.
    claim.listener =
        std::make_unique<SocketListener>(std::move(lock), std::move(server), socket_path, std::move(on_launch));
    return claim;
}

}  // namespace vexo::platform
