#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vexo {
namespace {

std::string os_error(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

Result<void> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("write", errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error("create folder", ec.value()));
    }
    std::string temp = path.string() + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create", errno));
    // On a later failure the target is untouched; the temporary file stays and the next write
    // empties it.
    auto give_up = [](std::string error) -> Result<void> { return fail(std::move(error)); };
    auto written = write_fd(fd, bytes);
    if (!written) {
        ::close(fd);
        return give_up(written.error());
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return give_up(os_error("flush", err));
    }
    if (::close(fd) != 0) return give_up(os_error("close", errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(os_error("rename", errno));
    return {};
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create", errno));
    auto written = write_fd(fd, bytes);
    if (::close(fd) != 0 && written) return fail(os_error("close", errno));
    return written;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error("open", errno ? errno : ENOENT));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail(os_error("read", errno ? errno : EIO));
    return std::move(buffer).str();
}

Result<void> ensure_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create folder " + path.parent_path().string(), ec.value()));
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create folder " + path.string(), errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error("inspect folder " + path.string(), errno));
    if (!S_ISDIR(st.st_mode)) return fail(path.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return fail(os_error("restrict folder " + path.string(), errno));
    return {};
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create " + path.string(), errno));
    auto written = write_fd(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(os_error("flush " + path.string(), errno));
    ::close(fd);
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return written;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
    auto text = read_whole(path);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace vexo
