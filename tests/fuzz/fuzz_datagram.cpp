// Reads arbitrary bytes as a media datagram the way receivers do; whatever reads
// successfully must write back and read again to the same values.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/datagram.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgpack::Reader reader({data, size});
    auto header = deserialize_datagram_header(reader);
    if (!header) return 0;
    auto datagram = deserialize_datagram(reader, *header);
    if (!datagram) return 0;
    if (std::holds_alternative<Datagram::Unknown>(datagram->v)) return 0;
    // Socket addresses pack 53 bits; readers take larger values only in the int 64 form,
    // which writers never produce, so those do not round-trip.
    if (auto* s = std::get_if<Datagram::Socket>(&datagram->v); s && s->socket.address >= (uint64_t{1} << 53)) return 0;

    std::vector<uint8_t> out;
    auto written = serialize_datagram(*datagram, out);
    if (!written) {
        // Only negative socket fields may be refused.
        if (written.error().kind != DatagramWriteError::Kind::NegativeSocketField) std::abort();
        return 0;
    }
    msgpack::Reader again(out);
    auto header2 = deserialize_datagram_header(again);
    if (!header2) std::abort();
    auto datagram2 = deserialize_datagram(again, *header2);
    if (!datagram2 || datagram2->v.index() != datagram->v.index()) std::abort();
    if (auto* a = std::get_if<Datagram::Audio>(&datagram->v)) {
        auto& b = std::get<Datagram::Audio>(datagram2->v);
        if (!(a->media == b.media) || a->content.sequence_number != b.content.sequence_number ||
            a->content.time_point != b.content.time_point || a->content.is_end_of_spurt != b.content.is_end_of_spurt ||
            !std::equal(a->content.payload.begin(), a->content.payload.end(), b.content.payload.begin(),
                        b.content.payload.end()))
            std::abort();
    }
    return 0;
}
