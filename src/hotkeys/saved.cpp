/*
 * Reads and writes the saved hotkey choices as JSON. saved_from_json checks each field's type and
 * fails on the first wrong one. saved_to_json writes only the texts that are set, the said list
 * when it is not empty, and welcomed always. load_saved falls back to defaults on any read, parse
 * or type failure, then clears three specific chord texts.
 */
#include "hotkeys/saved.hpp"

#include "base/files.hpp"

namespace vexo::hotkeys {
namespace {

Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    // Absent and null both mean unset; any other non-string value fails the whole parse.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(std::string("struct Saved: ") + key + " is not a string");
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

Result<Saved> saved_from_json(const Json& value) {
    if (!value.is_object()) return fail("struct Saved: not an object");
    Saved saved;
    struct Field {
        const char* key;
        std::optional<std::string> Saved::*member;
    };
    // Member pointers let one loop fill all six optional text fields.
    const Field fields[] = {{"dictate", &Saved::dictate}, {"ask", &Saved::ask},           {"draw", &Saved::draw},
                            {"pasteLast", &Saved::pasteLast}, {"toggle", &Saved::toggle}, {"noticed", &Saved::noticed}};
    for (const Field& f : fields) {
        auto text = optional_text(value, f.key);
        if (!text) return fail(text.error());
        saved.*f.member = std::move(*text);
    }
    // A missing welcomed keeps Saved's default.
    if (auto it = value.find("welcomed"); it != value.end()) {
        if (!it->is_boolean()) return fail("struct Saved: welcomed is not a bool");
        saved.welcomed = it->get<bool>();
    }
    if (auto it = value.find("said"); it != value.end()) {
        if (!it->is_array()) return fail("struct Saved: said is not a list");
        for (const Json& item : *it) {
            // One non-string item rejects the whole object, not just the list.
            if (!item.is_string()) return fail("struct Saved: said holds a value that is not a string");
            saved.said.push_back(item.get<std::string>());
        }
    }
    return saved;
}

Json saved_to_json(const Saved& saved) {
    Json out = Json::object();
    auto put = [&](const char* key, const std::optional<std::string>& text) {
        if (text) out[key] = *text;
    };
    put("dictate", saved.dictate);
    put("ask", saved.ask);
    put("draw", saved.draw);
    put("pasteLast", saved.pasteLast);
    put("toggle", saved.toggle);
    // Unlike the texts, welcomed is written even when false; an empty said is omitted and reads
    // back as an empty list.
    out["welcomed"] = saved.welcomed;
    put("noticed", saved.noticed);
    if (!saved.said.empty()) out["said"] = saved.said;
    return out;
}

Saved load_saved(const std::optional<std::filesystem::path>& path) {
    Saved saved;
    if (path) {
        // No path, an unreadable file, bad JSON or a wrong type all leave `saved`
        // default-constructed, and none of them is reported.
        if (auto text = read_whole(*path)) {
            if (auto json = parse_json(*text)) {
                if (auto parsed = saved_from_json(*json)) saved = std::move(*parsed);
            }
        }
    }
    // These exact texts are cleared after loading, so a file with dictate "Ctrl+Alt+Space" loads
    // with dictate unset.
    if (saved.dictate == "Ctrl+Alt+Space") saved.dictate.reset();
    if (saved.ask == "Ctrl+Alt+H") saved.ask.reset();
    if (saved.draw == "Ctrl+Alt+D") saved.draw.reset();
    return saved;
}

Result<void> write_saved(const std::filesystem::path& path, const Saved& saved) {
    // The result of write_atomic is returned as is.
    return write_atomic(path, json_pretty(saved_to_json(saved)));
}

}  // namespace vexo::hotkeys
