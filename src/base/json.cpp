#include "base/json.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <vector>

namespace vexo {
namespace {

// Objects up to this many keys are checked for a repeated key as each key arrives; larger ones
// once, when they close, over a sorted list of views (no set per object).
constexpr std::size_t keys_checked_on_arrival = 16;

// Builds the value in one pass over the library's event parser. The library's own callback
// parser rescans the parent container after every nested value (quadratic in its size), and its
// ordered objects look a key up before inserting it; neither happens here.
class StrictReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return place(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return place(Json(v)); }
    // Copied, not taken: the lexer keeps its grown buffer for the next token, and the copy is
    // one allocation of the right size.
    bool string(string_t& v) { return place(Json(v)); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }

    bool key(string_t& name) {
        auto& fields = staged_[open_.size() - 1];
        if (fields.size() < keys_checked_on_arrival) {
            for (const auto& field : fields)
                if (field.first == name) return refuse("duplicate field `" + name + "`");
        }
        fields.emplace_back(name, nullptr);
        slot_ = &fields.back().second;
        return true;
    }

    bool end_object() {
        auto& fields = staged_[open_.size() - 1];
        if (fields.size() > keys_checked_on_arrival) {
            names_.clear();
            for (const auto& field : fields) names_.push_back(field.first);
            std::sort(names_.begin(), names_.end());
            auto twin = std::adjacent_find(names_.begin(), names_.end());
            if (twin != names_.end()) return refuse("duplicate field `" + std::string(*twin) + "`");
        }
        // Straight onto the object's list, in one allocation of the right size: the map's own
        // insert would search it first, and a list of constant keys that grows copies every value
        // it holds so far (a constant key cannot be moved).
        auto& items = static_cast<Json::object_t::Container&>(open_.back()->get_ref<Json::object_t&>());
        items.reserve(fields.size());
        for (auto& field : fields) items.emplace_back(std::move(field.first), std::move(field.second));
        fields.clear();
        open_.pop_back();
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        return refuse(e.what());
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool refuse(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    Json* put(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }

    bool open(Json::value_t kind) {
        if (open_.size() >= json_max_depth)
            return refuse("nested deeper than " + std::to_string(json_max_depth) + " levels");
        open_.push_back(put(Json(kind)));
        if (staged_.size() < open_.size()) staged_.resize(open_.size());
        return true;
    }

    Json root_;
    std::vector<Json*> open_;  // the containers not yet closed, outermost first
    // The fields read so far of each object not yet closed, by its place in `open_`: kept apart
    // until the object closes, where they are moved in at once. The lists stay for the next
    // object at the same depth.
    std::vector<std::vector<std::pair<std::string, Json>>> staged_;
    Json* slot_ = nullptr;     // the value of the key just read
    std::vector<std::string_view> names_;
    std::string error_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
    // The library's reader takes a NUL byte for the end of the input and ignores what follows.
    // A NUL is never valid JSON (inside a string it must be escaped), so it is trailing text.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail("unexpected NUL byte at offset " + std::to_string(nul));
    StrictReader reader;
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            return fail(reader.error().empty() ? std::string("malformed JSON") : reader.error());
    } catch (const Json::exception& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail("out of memory reading JSON");
    }
    return reader.take();
}

std::string json_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json json_sorted_keys(const Json& value) {
    // The unordered flavour keeps its objects in a std::map, whose string order is byte order.
    return Json(nlohmann::json(value));
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `i`, or 0.
std::size_t utf8_sequence(std::string_view t, std::size_t i) {
    auto next = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (i + k >= t.size()) return false;
        auto c = static_cast<unsigned char>(t[i + k]);
        return c >= lo && c <= hi;
    };
    auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0xC2 && c <= 0xDF) return next(1) ? 2 : 0;
    if (c == 0xE0) return next(1, 0xA0) && next(2) ? 3 : 0;
    if (c == 0xED) return next(1, 0x80, 0x9F) && next(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return next(1) && next(2) ? 3 : 0;
    if (c == 0xF0) return next(1, 0x90) && next(2) && next(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return next(1) && next(2) && next(3) ? 4 : 0;
    if (c == 0xF4) return next(1, 0x80, 0x8F) && next(2) && next(3) ? 4 : 0;
    return 0;
}

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(text, i);
            if (n == 0) {
                // Malformed UTF-8 is rare here; the library's writer replaces it its own way.
                out.resize(start);
                out += json_compact(Json(std::string(text)));
                return;
            }
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string json_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string json_script_safe(const Json& value) {
    std::string text = json_compact(value);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            i += 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::uint64_t> json_u64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<bool> json_bool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
}

std::optional<std::string> json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace vexo
