/*
 * Parses JSON by feeding nlohmann's SAX events into a builder that assembles the document itself,
 * so that a key repeated within one object, or containers nested past the configured depth, can be
 * refused. The builder also shortens the library's parse messages. parse_strict_json rejects a
 * leading UTF-8 byte order mark, then runs the SAX parse. A false return from any builder event
 * stops the parse, and the text the builder recorded becomes the error. The other helpers give
 * type and missing-field errors one wording for the typed readers.
 */
#include "common/strict_json.hpp"

#include <utility>
#include <vector>

namespace vorn {

using json = nlohmann::json;

namespace {

// Builds a JSON document like nlohmann's own DOM parser, but fails on a key given
// twice in one object and on nesting deeper than the configured depth.
class StrictDomBuilder {
public:
    // Both are held by reference, so the root and the options must outlive the builder.
    StrictDomBuilder(json& root, const StrictJsonOptions& options) : root_(root), options_(options) {}

    // put never returns null, so every scalar event accepts; only key, parse_error and open can
    // stop the parse.
    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(json::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(json::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v) != nullptr; }
    bool string(json::string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The library sends keys only inside an object, so the object being filled is on top of the
    // stack. For {"a":1,"a":2} the second "a" is found and the error reads: duplicate key "a".
    // Otherwise the key waits in key_ until put places the next value under it.
    bool key(json::string_t& k) {
        if (stack_.back()->contains(k)) {
            error_ = "duplicate key " + quote_json_text(k);
            return false;
        }
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view what = ex.what();
        if (!what.empty() && what.front() == '[') {
            const size_t end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        // With quoting off, the input excerpt is cut so no bytes of the text appear in the error.
        if (!options_.quote_input) {
            // The library ends its syntax errors with "; last read: '<input>'".
            const size_t quoted = what.find("; last read:");
            if (quoted != std::string_view::npos) what = what.substr(0, quoted);
        }
        error_ = std::string(what);
        return false;
    }

    const std::string& error() const noexcept { return error_; }

private:
    // Places `v` in the current container (or as the root); returns where it went.
    json* put(json v) {
        // With nothing open, the value is the whole document; inside an object it goes under the
        // key most recently accepted.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    bool open(json::value_t t) {
        // The stack holds one entry per open container, so at most max_depth may be open at once.
        // With max_depth 2, [[1]] parses and [[[1]]] fails at the third bracket.
        if (stack_.size() >= options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth) + " levels";
            return false;
        }
        // Containers below the top of the stack are not touched until the ones above
        // them are closed, so these pointers stay valid.
        stack_.push_back(put(json(t)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    const StrictJsonOptions& options_;
    // Pointers to the open containers, innermost last; put writes into the back one.
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
};

}  // namespace

Result<json, JsonError> parse_strict_json(std::span<const uint8_t> bytes, StrictJsonOptions options) {
    // A byte order mark is not part of JSON text.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return err(JsonError{"byte order mark is not allowed"});
    json root;
    StrictDomBuilder builder(root, options);
    // strict = true makes characters after the document an error, and the final false keeps
    // comments as syntax errors.
    const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true, false);
    // The fixed wording covers a false result that left no builder text.
    if (!ok) return err(JsonError{builder.error().empty() ? "invalid JSON" : builder.error()});
    return root;
}

Result<json, JsonError> parse_strict_json(std::string_view text, StrictJsonOptions options) {
    return parse_strict_json(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             options);
}

std::string_view json_type_name(const json& j) noexcept {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        // Signed and unsigned storage read alike, so messages do not depend on how the library
        // stored the number.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point number";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

std::string quote_json_text(std::string_view s) {
    constexpr size_t kMaxShown = 64;
    const bool cut = s.size() > kMaxShown;
    // The cut is made on bytes before escaping, so it can split a UTF-8 sequence; the replace
    // handler then writes U+FFFD instead of throwing. A 100-byte key shows its first 64 bytes in
    // quotes, followed by "...".
    std::string shown = json(std::string(s.substr(0, kMaxShown))).dump(-1, ' ', false, json::error_handler_t::replace);
    return cut ? shown + "..." : shown;
}

JsonError json_invalid_type(const json& j, std::string_view expected, std::string_view field) {
    // For the number 5, expected "a string" and field "uid", this gives: invalid type: integer,
    // expected a string in field `uid`.
    std::string text = "invalid type: " + std::string(json_type_name(j)) + ", expected " + std::string(expected);
    if (!field.empty()) text += " in field `" + std::string(field) + "`";
    return JsonError{std::move(text)};
}

JsonError json_missing_field(std::string_view field) { return JsonError{"missing field `" + std::string(field) + "`"}; }

}  // namespace vorn
