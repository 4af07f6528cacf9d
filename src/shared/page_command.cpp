/*
 * Turns a routed call's JSON arguments into typed values for command bodies, with the shell's
 * standard error texts. `CommandArgs` keeps the command name and a reference to the arguments;
 * each typed reader finds its key and hands the value to the shared `required` or `optional`
 * template with a conversion function and a description of the expected type. `required` fails on
 * a missing key, while `optional` answers none for a missing key or a null. `prefs` and `any` look
 * the key up directly and have their own rules.
 */
#include "shared/page_command.hpp"

namespace vexo {

Result<Json> not_available() { return fail(std::string(not_available_text)); }

// The `CommandArgs` holds a view of the name and a reference to `call.args`, so it must not
// outlive this `RoutedCall`.
CommandArgs RoutedCall::args() const { return CommandArgs(call.name, call.args); }

const Json* CommandArgs::find(std::string_view key) const {
    // When the arguments are not an object, every key reads as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

// For key `text` and command `paste`: "invalid args `text` for command `paste`: command paste
// missing required key text".
std::string CommandArgs::missing(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: command " +
           std::string(command_) + " missing required key " + std::string(key);
}

std::string CommandArgs::wrong(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

template <typename T, typename Read>
Result<T> CommandArgs::required(std::string_view key, std::string_view expected, Read read) const {
    const Json* value = find(key);
    // A present null passes this check and then fails the conversion, so a required key cannot be
    // given as null.
    if (!value) return fail(missing(key));
    std::optional<T> got = read(*value);
    if (!got) return fail(wrong(key, "invalid type: " + std::string(value->type_name()) + ", expected " + std::string(expected)));
    return std::move(*got);
}

template <typename T, typename Read>
Result<std::optional<T>> CommandArgs::optional(std::string_view key, std::string_view expected, Read read) const {
    const Json* value = find(key);
    // A missing key and an explicit null both read as none; only a present value of the wrong type
    // fails.
    if (!value || value->is_null()) return std::optional<T>();
    std::optional<T> got = read(*value);
    if (!got) return fail(wrong(key, "invalid type: " + std::string(value->type_name()) + ", expected " + std::string(expected)));
    return got;
}

namespace {
constexpr std::string_view a_string = "a string";
constexpr std::string_view a_boolean = "a boolean";
constexpr std::string_view an_unsigned = "an integer from 0 up";
// Any JSON number is accepted and converted to double; integers beyond the double's exact range
// are rounded.
std::optional<double> json_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}
}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const { return required<std::string>(key, a_string, json_text); }
Result<bool> CommandArgs::boolean(std::string_view key) const { return required<bool>(key, a_boolean, json_bool); }
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    return optional<bool>(key, a_boolean, json_bool);
}
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    return optional<std::string>(key, a_string, json_text);
}
Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
    return required<std::uint64_t>(key, an_unsigned, json_u64);
}
Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned(std::string_view key) const {
    return optional<std::uint64_t>(key, an_unsigned, json_u64);
}
Result<double> CommandArgs::number(std::string_view key) const { return required<double>(key, "a number", json_number); }
Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
    return optional<double>(key, "a number", json_number);
}

Result<std::vector<std::array<double, 4>>> CommandArgs::rectangles(std::string_view key) const {
    using Rects = std::vector<std::array<double, 4>>;
    // [[0, 0, 10, 20]] gives one rectangle {0, 0, 10, 20}; an empty list gives none, and one item
    // that is not four numbers fails the whole list.
    return required<Rects>(key, "a list of [left, top, width, height]", [](const Json& v) -> std::optional<Rects> {
        if (!v.is_array()) return std::nullopt;
        Rects rects;
        for (const auto& item : v) {
            if (!item.is_array() || item.size() != 4) return std::nullopt;
            std::array<double, 4> rect{};
            for (std::size_t i = 0; i < 4; ++i) {
                auto n = json_number(item[i]);
                if (!n) return std::nullopt;
                rect[i] = *n;
            }
            rects.push_back(rect);
        }
        return rects;
    });
}

Result<Prefs> CommandArgs::prefs(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    // The reason is `read_prefs`'s own error; the value is returned as read, without normalising.
    auto read = read_prefs(*value);
    if (!read) return fail(wrong(key, read.error()));
    return *read;
}

Result<Json> CommandArgs::any(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    return *value;
}

}  // namespace vexo
