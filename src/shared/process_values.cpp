#include "shared/process_values.hpp"

#include <cstdlib>
#include <mutex>

namespace vexo {
namespace {

// A slot that keeps its first value. Reads take the lock too: they are rare and short.
template <typename T>
class SetOnce {
public:
    bool set(T value) {
        std::lock_guard guard(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard guard(mutex_);
        return value_;
    }
    void reset() {
        std::lock_guard guard(mutex_);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

SetOnce<bool> g_update_test;
SetOnce<std::string> g_control_plane;
SetOnce<std::string> g_self_test_token;
SetOnce<std::optional<std::filesystem::path>> g_update_test_marker;

}  // namespace

bool set_update_test_mode(bool on) { return g_update_test.set(on); }
bool update_test_mode() { return g_update_test.get().value_or(false); }

bool set_update_test_marker(std::optional<std::filesystem::path> path) { return g_update_test_marker.set(std::move(path)); }
std::optional<std::filesystem::path> update_test_marker() { return g_update_test_marker.get().value_or(std::nullopt); }

std::optional<std::string> profile_suffix() {
    if (update_test_mode()) return std::string("updatetest");
    return std::nullopt;
}

std::string profile_name(std::string_view name) {
    std::string out(name);
    if (auto suffix = profile_suffix()) {
        out += '.';
        out += *suffix;
    }
    return out;
}

void name_control_plane(const Url& url) { g_control_plane.set(url_origin(url)); }
std::optional<std::string> control_plane_origin() { return g_control_plane.get(); }

bool set_self_test_token(std::string token) { return g_self_test_token.set(std::move(token)); }
std::optional<std::string> self_test_token() { return g_self_test_token.get(); }

std::optional<std::filesystem::path> app_folder() {
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base) return std::nullopt;
    return std::filesystem::path(base) / (update_test_mode() ? "Vorlo Update Test Data" : "Vexo Dictation");
}

void reset_process_values_for_tests() {
    g_update_test.reset();
    g_control_plane.reset();
    g_self_test_token.reset();
    g_update_test_marker.reset();
}

}  // namespace vexo
