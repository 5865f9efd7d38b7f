// Reads arbitrary bytes as a QPACK field section, the way HEADERS frames are read.
// Whatever decodes must encode and decode again to the same headers. The same bytes
// are also read as a Huffman-coded string: whatever decodes must encode back to
// exactly those bytes, since the code and its padding leave no choice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/h3/huffman.hpp"
#include "common/h3/qpack.hpp"

using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);

    std::string text;
    if (huffman_decode(input, text)) {
        if (text.size() > size * 8 / 5) std::abort();  // the shortest code has 5 bits
        std::string back;
        huffman_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), back);
        if (back.size() != size || (size > 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
    }

    auto headers = decode_field_section(input);
    // The line-by-line decoder agrees on success: it yields one line per pseudo-header
    // and header value.
    HeadersDecoder lines(input);
    size_t count = 0;
    bool lines_ok = true;
    for (;;) {
        auto line = lines.next();
        if (!line) {
            lines_ok = false;
            break;
        }
        if (!*line) break;
        ++count;
    }
    if (!headers) return 0;
    if (!lines_ok) std::abort();
    size_t expected = headers->pseudo.present().size();
    for (const auto& entry : headers->fields) expected += entry.values.size();
    if (count != expected) std::abort();

    std::vector<uint8_t> encoded;
    encode_field_section(*headers, encoded);
    auto again = decode_field_section(encoded);
    if (!again || !(*again == *headers)) std::abort();
    return 0;
}
