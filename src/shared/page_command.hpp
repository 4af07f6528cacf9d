#pragma once
// A page command as its area writes it: a row of its name, its body (synchronous or asynchronous)
// and the windows whose pages may call it, and the call as the body sees it. Each area exports its
// rows (`*_command_rows` in the area's command_rows.hpp); the program's router is built from all
// of them (src/app/router.hpp).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "shared/prefs.hpp"

namespace vexo {

enum class CommandKind { Sync, Async };

class CommandArgs;

// The answer of a command whose part is not joined (or not part of this build yet).
inline constexpr std::string_view not_available_text = "not available yet";
Result<Json> not_available();

// The part a body reaches through a port (a function that gives a pointer or a share) as the call
// finds it; `not_available_text` while the port is not joined or gives none. A body reads its
// arguments first, then reaches its part.
template <typename Port>
Result<std::invoke_result_t<const Port&>> reach(const Port& port) {
    if (port)
        if (auto part = port()) return part;
    return fail(std::string(not_available_text));
}

// A call as its body sees it. The application outlives every task; `runtime` is the one the
// asynchronous commands run on (none before the program's assembly joins it).
struct RoutedCall {
    platform::AppHandle* app;
    platform::CommandCall call;
    Runtime* runtime = nullptr;

    CommandArgs args() const;
};

// A body reads its arguments first (a mistyped call is refused before anything runs), then runs.
using SyncBody = std::function<Result<Json>(const RoutedCall&)>;
using AsyncBody = std::function<Task<Result<Json>>(RoutedCall)>;

struct CommandRow {
    std::string_view name;
    std::variant<SyncBody, AsyncBody> body;
    // The windows whose pages may call it; none named: every window showing one of our pages.
    std::vector<std::string> windows = {};

    CommandKind kind() const { return std::holds_alternative<SyncBody>(body) ? CommandKind::Sync : CommandKind::Async; }
};

// Reading a call's arguments as the router's argument types. Errors are the shell's standard
// argument texts, naming the key and the command.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::uint64_t> unsigned_integer(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<std::vector<std::array<double, 4>>> rectangles(std::string_view key) const;
    Result<Prefs> prefs(std::string_view key) const;
    // Anything, null included; only a missing key fails.
    Result<Json> any(std::string_view key) const;

private:
    // The value, or none when the key is missing (or the arguments are not an object).
    const Json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string wrong(std::string_view key, std::string_view reason) const;
    template <typename T, typename Read>
    Result<std::optional<T>> optional(std::string_view key, std::string_view expected, Read read) const;
    template <typename T, typename Read>
    Result<T> required(std::string_view key, std::string_view expected, Read read) const;

    std::string_view command_;
    const Json& args_;
};

}  // namespace vexo
