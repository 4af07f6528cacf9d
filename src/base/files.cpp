/*
 * File operations with a Windows and a POSIX build sharing one interface. `write_whole` overwrites
 * in place; `write_atomic` writes a "<path>.new" file, flushes it to disk and renames it over the
 * target. `ensure_private_folder` makes or tightens a folder only its owner may enter, and
 * `write_new_private_file` creates a file that must not exist yet, readable only by this user.
 * Errors come back as text that includes the OS code. A full disk is always reported with
 * `disk_full_text`, which `is_disk_full` looks for. `remove_stale_new_files` deletes the ".new"
 * files a write left behind.
 */
#include "base/files.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/utf16.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace vexo {
namespace {

std::string os_error(std::string_view what, int err) {
#ifndef _WIN32
    // Said the same on every system, so the person can be told (see `is_disk_full`).
    if (err == ENOSPC || err == EDQUOT)
        return std::string(what) + ": " + std::string(disk_full_text) + " (os error " + std::to_string(err) + ")";
#endif
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

#ifdef _WIN32
namespace {

// Windows' own text for a system error code, in UTF-8, with the code itself.
std::string system_error_text(std::string_view what, DWORD code) {
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
        return std::string(what) + ": " + std::string(disk_full_text) + " (os error " + std::to_string(code) + ")";
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string message;
    if (buffer) {
        message.assign(reinterpret_cast<const char16_t*>(buffer), length);
        ::LocalFree(buffer);
    }
    // System messages end in a line break and often a period. Both are trimmed so the message fits
    // inside the "what: message (os error N)" pattern.
    while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r' || message.back() == u'.'))
        message.pop_back();
    if (message.empty()) message = u"error";
    return std::string(what) + ": " + utf16_to_utf8(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_error(std::string_view what) { return system_error_text(what, ::GetLastError()); }

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Result<void> write_handle(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // `WriteFile` takes a 32-bit length, so each call writes at most 2^30 bytes and the loop
        // repeats for the rest.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail(last_error("write"));
        bytes.remove_prefix(written);
    }
    return {};
}

// Security descriptors allocated by Windows, given back with LocalFree.
struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The security identifiers of this process's user and of the owner its new objects get (the same
// one, except in an elevated administrator's process, whose objects the Administrators group owns).
struct ThisUser {
    std::string user_sid;   // in SDDL text form, "S-1-5-21-..."
    std::vector<unsigned char> user, owner;
};

Result<ThisUser> this_user() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error("read the user"));
    Handle token(raw);
    // Called twice: the first call only reports the size needed, and the second fills a buffer of
    // that size.
    auto query = [&](TOKEN_INFORMATION_CLASS what) -> Result<std::vector<unsigned char>> {
        DWORD size = 0;
        ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
        std::vector<unsigned char> data(size);
        if (size == 0 || !::GetTokenInformation(token.get(), what, data.data(), size, &size))
            return fail(last_error("read the user"));
        return data;
    };
    auto user_info = query(TokenUser);
    if (!user_info) return fail(user_info.error());
    auto owner_info = query(TokenOwner);
    if (!owner_info) return fail(owner_info.error());
    auto copy_sid = [](PSID sid) {
        auto bytes = static_cast<const unsigned char*>(sid);
        return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
    };
    ThisUser me;
    PSID user_sid = reinterpret_cast<TOKEN_USER*>(user_info->data())->User.Sid;
    me.user = copy_sid(user_sid);
    me.owner = copy_sid(reinterpret_cast<TOKEN_OWNER*>(owner_info->data())->Owner);
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(user_sid, &text)) return fail(last_error("read the user"));
    LocalMemory text_memory(text);
    me.user_sid = utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
    return me;
}

// A protected access list (nothing inherited from the folders above) that lets only this user in,
// and what it is inherited by inside a folder.
Result<LocalMemory> private_descriptor(const ThisUser& me, bool folder) {
    // SDDL with a protected ACL ("P") and one entry giving full access ("FA") to the user. For a
    // folder, "OICI" makes files and subfolders inherit it.
    std::string sddl = "D:P(A;" + std::string(folder ? "OICI" : "") + ";FA;;;" + me.user_sid + ")";
    std::u16string wide = utf8_to_utf16(sddl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                                                                SDDL_REVISION_1, &descriptor, nullptr))
        return fail(last_error("describe the access"));
    return LocalMemory(descriptor);
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error("create folder", ec.value()));
    }
    std::wstring temp = path.native() + L".new";
    Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // The handle is released without closing it, because the closer would otherwise be called
        // on INVALID_HANDLE_VALUE.
        file.release();
        return fail(last_error("create"));
    }
    // On a later failure the target is untouched, and the partial temporary file is removed: on a
    // full disk it would hold the space for good.
    auto give_up = [&temp](std::string error) -> Result<void> {
        ::DeleteFileW(temp.c_str());
        return fail(std::move(error));
    };
    if (auto written = write_handle(file.get(), bytes); !written) {
        file.reset();
        return give_up(written.error());
    }
    if (!::FlushFileBuffers(file.get())) {
        auto error = last_error("flush");
        file.reset();
        return give_up(error);
    }
    // The handle is released into `CloseHandle` so a close failure can be reported and the owner
    // does not close it a second time.
    if (!::CloseHandle(file.release())) return give_up(last_error("close"));
    // One replace that reaches the disk before it answers, as the POSIX rename does in one step.
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return give_up(last_error("rename"));
    return {};
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return fail(last_error("create"));
    }
    auto written = write_handle(file.get(), bytes);
    // A close error is only reported when the write succeeded, so an earlier write error is never
    // hidden behind it.
    if (!::CloseHandle(file.release()) && written) return fail(last_error("close"));
    return written;
}

Result<void> ensure_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create folder " + path.parent_path().string(), ec.value()));
    auto me = this_user();
    if (!me) return fail(me.error());
    auto descriptor = private_descriptor(*me, true);
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    // An existing folder is accepted. Its type, owner and access are then checked just as for a
    // new one.
    if (!::CreateDirectoryW(path.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(last_error("create folder " + path.string()));
    DWORD kind = ::GetFileAttributesW(path.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES) return fail(last_error("inspect folder " + path.string()));
    // A link or junction could lead anywhere.
    if (!(kind & FILE_ATTRIBUTE_DIRECTORY) || (kind & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(path.string() + " is not a folder");
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    DWORD read = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &current);
    if (read != ERROR_SUCCESS) return fail(system_error_text("inspect folder " + path.string(), read));
    LocalMemory current_memory(current);
    // Either the user's own SID or the token's default owner is accepted, to cover a folder
    // created by an elevated process.
    if (!::EqualSid(owner, me->user.data()) && !::EqualSid(owner, me->owner.data()))
        return fail(path.string() + " belongs to another user");
    // Ours: whatever it allowed before, from now on only this user may enter it. The folder's own
    // list is replaced; what is inside keeps its own (as a POSIX chmod of the folder does).
    if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor->get()))
        return fail(last_error("restrict folder " + path.string()));
    return {};
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto me = this_user();
    if (!me) return fail(me.error());
    auto descriptor = private_descriptor(*me, false);
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    // CREATE_NEW fails on any name that exists, and FILE_FLAG_OPEN_REPARSE_POINT keeps a link in
    // that place from being followed.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return fail(last_error("create " + path.string()));
    }
    auto written = write_handle(file.get(), bytes);
    // The flush runs only after a good write, so the first error is the one returned.
    if (written && !::FlushFileBuffers(file.get())) written = fail(last_error("flush " + path.string()));
    file.reset();
    if (!written) {
        std::error_code ignored;
        // A failed write leaves no partial file. This runs only after this call created the file,
        // since a name that already existed fails at creation.
        std::filesystem::remove(path, ignored);
    }
    return written;
}
#else
namespace {

Result<void> write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A write interrupted by a signal is retried. Partial writes are handled by the loop.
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
    // O_TRUNC reuses a leftover ".new" file from an earlier write, and mode 0600 keeps it to this
    // user until the rename.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create", errno));
    // On a later failure the target is untouched, and the partial temporary file is removed: on a
    // full disk it would hold the space for good.
    auto give_up = [&temp](std::string error) -> Result<void> {
        ::unlink(temp.c_str());
        return fail(std::move(error));
    };
    auto written = write_fd(fd, bytes);
    if (!written) {
        ::close(fd);
        return give_up(written.error());
    }
    // `fsync` comes before the rename so the new name never points at data that has not reached
    // the disk.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return give_up(os_error("flush", err));
    }
    if (::close(fd) != 0) return give_up(os_error("close", errno));
    // On POSIX, `rename` replaces the target in one step, so readers see either the old file or
    // the complete new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(os_error("rename", errno));
    return {};
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    // The file is truncated in place, so a crash part way through leaves partial content. Mode
    // 0600 applies only when the file is created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create", errno));
    auto written = write_fd(fd, bytes);
    if (::close(fd) != 0 && written) return fail(os_error("close", errno));
    return written;
}

Result<void> ensure_private_folder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create folder " + path.parent_path().string(), ec.value()));
    // EEXIST is accepted. An existing entry of any kind is then checked by the steps below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create folder " + path.string(), errno));
    struct stat st {};
    // `lstat` does not follow links, so a symbolic link standing in for the folder fails the
    // directory test.
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error("inspect folder " + path.string(), errno));
    if (!S_ISDIR(st.st_mode)) return fail(path.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user");
    // Mode is changed only when group or other bits are set, so a folder already at 0700 or
    // tighter is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return fail(os_error("restrict folder " + path.string(), errno));
    return {};
}

Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL refuses any existing name and O_NOFOLLOW refuses a link, so only a file this call
    // creates is written.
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

#endif

Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An ifstream sets no error code of its own. When errno is also clear, the message falls back
    // to "not found".
    if (!in) return fail(os_error("open", errno ? errno : ENOENT));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Only a hard stream failure counts. An empty file reads as an empty string.
    if (in.bad()) return fail(os_error("read", errno ? errno : EIO));
    return std::move(buffer).str();
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
    auto text = read_whole(path);
    // A read failure and a parse failure both give none, and the caller cannot tell them apart.
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A plain substring test: any error text that contains the disk-full wording counts.
bool is_disk_full(std::string_view error) { return error.find(disk_full_text) != std::string_view::npos; }

std::size_t remove_stale_new_files(const std::filesystem::path& folder) {
    // Gathered first, then removed: the listing is not changed while it is read.
    std::vector<std::filesystem::path> stale;
    std::error_code ec;
    // With no options the iterator does not enter linked folders. A folder that cannot be opened
    // leaves `ec` set, and the count is 0.
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec);
    // The first error while iterating ends the scan. Files gathered up to then are still removed.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are not followed (the iterator does not enter them) and not removed: only the
        // program's own leftovers go.
        std::error_code kind;
        const auto status = it->symlink_status(kind);
        if (!kind && std::filesystem::is_regular_file(status) && it->path().extension() == ".new")
            stale.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& path : stale) {
        std::error_code gone;
        // Files that cannot be removed are skipped and not counted.
        if (std::filesystem::remove(path, gone)) ++removed;
    }
    return removed;
}

}  // namespace vexo
