#include "account/ports.hpp"

#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/seams.hpp"

namespace vexo {
namespace {

std::mutex g_lock;
AccountPorts g_ports;
std::set<std::string, std::less<>> g_noted;

// Copies the function out so the port runs without the lock held.
template <typename F>
F get(F AccountPorts::*member, std::string_view name) {
    std::lock_guard guard(g_lock);
    F f = g_ports.*member;
    if (!f && g_noted.emplace(name).second)
        log_line("auth", "the account side cannot reach " + std::string(name) + ": not connected");
    return f;
}

}  // namespace

void install_account_ports(const std::function<void(AccountPorts&)>& edit) {
    std::lock_guard guard(g_lock);
    edit(g_ports);
}

std::vector<std::string> missing_account_ports() {
    std::lock_guard guard(g_lock);
    UnjoinedNames unjoined;
    unjoined.check(g_ports.show_note, "show_note");
    unjoined.check(g_ports.replace_parked_session, "replace_parked_session");
    unjoined.check(g_ports.forget_parked_session, "forget_parked_session");
    return unjoined.take();
}

void show_note_on_pill(const std::string& text, bool ok) {
    if (auto f = get(&AccountPorts::show_note, "show_note")) f(text, ok);
}
void replace_parked_session_if_parked(std::string api_origin) {
    if (auto f = get(&AccountPorts::replace_parked_session, "replace_parked_session")) f(std::move(api_origin));
}
void forget_parked_session() {
    if (auto f = get(&AccountPorts::forget_parked_session, "forget_parked_session")) f();
}

}  // namespace vexo
