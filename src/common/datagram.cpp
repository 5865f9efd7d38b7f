/*
 * Turns media datagrams into msgpack bytes and back. A leading type number selects the media-only,
 * audio or socket layout; the media header, the audio content map, or the socket header and raw
 * payload follow it. The writers are templated over a sink, so the same code fills a growable
 * vector or a fixed slice; the public serialize functions only pick the sink and, for slices,
 * report the bytes written. Reading takes two calls on one reader: deserialize_datagram_header
 * consumes the type and header, then deserialize_datagram takes that header and reads the body
 * from where the reader stopped.
 */
#include "common/datagram.hpp"

namespace vorn {

using msgpack::Reader;
using msgpack::SliceSink;
using msgpack::VecSink;
using msgpack::Writer;

// Media-only and audio both carry a media header, so both return its address. Socket and Unknown
// return null, even when Unknown holds a parsed media header, so callers can use a non-null result
// to test for the two media kinds.
const MediaHeader* DatagramHeader::media() const noexcept {
    if (auto* m = std::get_if<MediaOnly>(&v)) return &m->media;
    if (auto* a = std::get_if<Audio>(&v)) return &a->media;
    return nullptr;
}

// Serialization errors show the nested error's text. The final empty return is reached only if
// kind holds a value outside the three enumerators.
std::string DatagramWriteError::to_string() const {
    switch (kind) {
        case Kind::Serialization: return serialization.to_string();
        case Kind::UnknownType: return "unknown datagram type cannot be written";
        case Kind::NegativeSocketField: return "socket priority and label must not be negative";
    }
    return {};
}

namespace {

// Wraps a low-level writer failure so the datagram writers can all return one error type.
DatagramWriteError write_err(const SerializationError& e) {
    DatagramWriteError r{DatagramWriteError::Kind::Serialization};
    r.serialization = e;
    return r;
}

// Writes a position as an array of up to four elements: channel, then x, y, z. n is the index of
// the last non-zero element plus one. For example, channel 1, x 5, y 0, z 0 gives n = 2 and the
// array [1, 5]. An all-zero position becomes an empty array, which read_position answers with a
// default-constructed Position.
template <class Sink>
Result<void, SerializationError> write_position(Writer<Sink>& w, const Position& p) {
    // Trailing zero elements are left out.
    uint32_t n = p.z != 0 ? 4 : p.y != 0 ? 3 : p.x != 0 ? 2 : p.channel.value() != 0 ? 1 : 0;
    VORN_TRY(w.array_len(n));
    if (n >= 1) VORN_TRY(w.uint(p.channel.value()));
    if (n >= 2) VORN_TRY(w.sint(p.x));
    if (n >= 3) VORN_TRY(w.sint(p.y));
    if (n >= 4) VORN_TRY(w.sint(p.z));
    return {};
}

// Writes the peer id, then the positions as an array of position arrays. deserialize_media_header
// refuses more than kMaxPositions of them on the way back.
template <class Sink>
Result<void, SerializationError> write_media_header(Writer<Sink>& w, const MediaHeader& h) {
    VORN_TRY(w.uint(h.peer_id));
    VORN_TRY(w.array_len(static_cast<uint32_t>(h.positions.size())));
    for (const Position& p : h.positions) VORN_TRY(write_position(w, p));
    return {};
}

// Writes the content as a map built from audio_content_sections, so the key order and the optional
// key 3 are decided in one place. Keys go through uint; the two numbers go through u32_fixed.
template <class Sink>
Result<void, SerializationError> write_audio_content(Writer<Sink>& w, const AudioContent& c) {
    const AudioSections sections = audio_content_sections(c);
    VORN_TRY(w.map_len(sections.count));
    for (uint8_t i = 0; i < sections.count; ++i) {
        const AudioSection& s = sections.items[i];
        VORN_TRY(w.uint(s.key));
        switch (s.kind) {
            case AudioSection::Kind::U32: VORN_TRY(w.u32_fixed(s.number)); break;
            case AudioSection::Kind::True: VORN_TRY(w.boolean(true)); break;
            case AudioSection::Kind::Bin: VORN_TRY(w.bin(s.bytes)); break;
        }
    }
    return {};
}

// Writes the type byte 2 and the socket header; checks the fields before writing anything.
template <class Sink>
Result<void, DatagramWriteError> write_socket_header(Writer<Sink>& w, const SocketHeader& h) {
    // Negative values are refused because they are cast to uint64_t for writing; on refusal
    // nothing has been written to the sink.
    if (h.priority < 0 || h.label < 0) return err(DatagramWriteError{DatagramWriteError::Kind::NegativeSocketField});
    // Each later write runs only while r still holds success, so r ends up holding the first
    // failure.
    auto r = w.uint(2);
    if (r) r = w.uint(h.address);
    if (r) r = w.uint(static_cast<uint64_t>(h.priority));
    if (r) r = w.uint(static_cast<uint64_t>(h.label));
    if (!r) return err(write_err(r.error()));
    return {};
}

template <class Sink>
Result<void, DatagramWriteError> write_datagram(Writer<Sink>& w, const Datagram& d) {
    // Adapts the SerializationError results of the shared helpers to DatagramWriteError, so
    // VORN_TRY can return them from this function.
    auto wrap = [](Result<void, SerializationError> r) -> Result<void, DatagramWriteError> {
        if (!r) return err(write_err(r.error()));
        return {};
    };
    // Type numbers 0 and 1 here, and 2 inside write_socket_header, must match the cases in
    // deserialize_datagram_header.
    if (auto* m = std::get_if<Datagram::MediaOnly>(&d.v)) {
        VORN_TRY(wrap(w.uint(0)));
        return wrap(write_media_header(w, m->media));
    }
    if (auto* a = std::get_if<Datagram::Audio>(&d.v)) {
        VORN_TRY(wrap(w.uint(1)));
        VORN_TRY(wrap(write_media_header(w, a->media)));
        return wrap(write_audio_content(w, a->content));
    }
    if (auto* s = std::get_if<Datagram::Socket>(&d.v)) {
        VORN_TRY(write_socket_header(w, s->socket));
        // The payload is appended raw, with no length prefix. The reader takes it as everything
        // left in the datagram, so it must be the last thing written.
        return wrap(w.raw(s->payload));
    }
    // Reached for the Unknown alternative, which has no write form.
    return err(DatagramWriteError{DatagramWriteError::Kind::UnknownType});
}

}  // namespace

// Lists the map entries in key order 1, 2, optional 3, 4, so count ends at 3 or 4 and always fits
// the four slots. ssrc_id is not included. The Bin entry holds c.payload's span, so the sections
// must not outlive the bytes that span refers to.
AudioSections audio_content_sections(const AudioContent& c) noexcept {
    AudioSections s;
    s.items[s.count++] = {1, AudioSection::Kind::U32, c.sequence_number, {}};
    s.items[s.count++] = {2, AudioSection::Kind::U32, c.time_point, {}};
    // Key 3 is written only when the flag is true. On reading, an absent key 3 leaves
    // is_end_of_spurt at its default of false.
    if (c.is_end_of_spurt) s.items[s.count++] = {3, AudioSection::Kind::True, 0, {}};
    s.items[s.count++] = {4, AudioSection::Kind::Bin, 0, c.payload};
    return s;
}

// Appends to out behind any bytes it already holds.
Result<void, SerializationError> serialize_media_header(const MediaHeader& h, std::vector<uint8_t>& out) {
    VecSink sink(out);
    Writer w(sink);
    return write_media_header(w, h);
}

// On success, returns how many bytes were written from the start of out.
Result<size_t, SerializationError> serialize_media_header(const MediaHeader& h, std::span<uint8_t> out) {
    SliceSink sink(out);
    Writer w(sink);
    VORN_TRY(write_media_header(w, h));
    return sink.written();
}

Result<void, SerializationError> serialize_audio_content(const AudioContent& c, std::vector<uint8_t>& out) {
    VecSink sink(out);
    Writer w(sink);
    return write_audio_content(w, c);
}

Result<size_t, SerializationError> serialize_audio_content(const AudioContent& c, std::span<uint8_t> out) {
    SliceSink sink(out);
    Writer w(sink);
    VORN_TRY(write_audio_content(w, c));
    return sink.written();
}

// Writes only the type number and header, with no body. For the two media kinds the type is chosen
// by which alternative holds the header: 1 for audio, 0 for media-only.
Result<void, DatagramWriteError> serialize_datagram_header(const DatagramHeader& h, std::vector<uint8_t>& out) {
    VecSink sink(out);
    Writer w(sink);
    if (const MediaHeader* media = h.media()) {
        auto r = w.uint(std::holds_alternative<DatagramHeader::Audio>(h.v) ? 1 : 0);
        if (r) r = write_media_header(w, *media);
        if (!r) return err(write_err(r.error()));
        return {};
    }
    // write_socket_header writes type 2 itself and checks priority and label before writing
    // anything.
    if (auto* s = std::get_if<DatagramHeader::Socket>(&h.v)) return write_socket_header(w, s->socket);
    return err(DatagramWriteError{DatagramWriteError::Kind::UnknownType});
}

Result<void, DatagramWriteError> serialize_datagram(const Datagram& d, std::vector<uint8_t>& out) {
    VecSink sink(out);
    Writer w(sink);
    return write_datagram(w, d);
}

// A result of n means out.first(n) holds the whole datagram.
Result<size_t, DatagramWriteError> serialize_datagram(const Datagram& d, std::span<uint8_t> out) {
    SliceSink sink(out);
    Writer w(sink);
    VORN_TRY(write_datagram(w, d));
    return sink.written();
}

// ---- reading ----

namespace {

using DE = DeserializationError;

// Reads an integer as T, turning the reader's numeric failure into a NumValueRead error.
template <class T>
Result<T, DE> read_num(Reader& r) {
    auto v = r.template read_int<T>();
    if (!v) return err(DE::num(v.error()));
    return *v;
}

// Unwraps an array, map or bin length read, turning its failure into a ValueRead error.
Result<uint32_t, DE> read_len(Result<uint32_t, msgpack::ValueReadError> r) {
    if (!r) return err(DE::value(r.error()));
    return *r;
}

// The inverse of write_position. It accepts 0 to 4 elements; the first is a channel byte that
// Channel::from must accept, and the rest fill x, y, z in order. Missing trailing elements keep
// their defaults. For example, [2, -3] sets x = -3 and, if Channel::from accepts 2, that channel.
Result<Position, DE> read_position(Reader& r) {
    VORN_TRY_LET(n, read_len(r.read_array_len()));
    if (n > 4) return err(DE::invalid("only 3d position supported"));
    Position p;
    if (n == 0) return p;
    VORN_TRY_LET(ch, read_num<uint8_t>(r));
    auto channel = Channel::from(ch);
    if (!channel) return err(DE::invalid_channel());
    p.channel = *channel;
    // Element i goes to coords[i - 1], so element 1 fills x, 2 fills y and 3 fills z. The n > 4
    // check above keeps i - 1 within the three slots.
    Coordinate* coords[3] = {&p.x, &p.y, &p.z};
    for (uint32_t i = 1; i < n; ++i) {
        VORN_TRY_LET(c, read_num<int32_t>(r));
        *coords[i - 1] = c;
    }
    return p;
}

}  // namespace

// The count is checked before any position is read, so an oversized declared count fails without
// reading or storing positions.
Result<MediaHeader, DeserializationError> deserialize_media_header(Reader& r) {
    MediaHeader h;
    VORN_TRY_LET(peer, read_num<uint32_t>(r));
    h.peer_id = peer;
    VORN_TRY_LET(n, read_len(r.read_array_len()));
    // The limit applies to the number of positions, not to the elements inside each one.
    if (n > kMaxPositions) return err(DE::invalid("too many channels"));
    for (uint32_t i = 0; i < n; ++i) {
        VORN_TRY_LET(p, read_position(r));
        h.positions.push_back(p);
    }
    return h;
}

// Reads the content map in any key order, and each key must be a positive fixint. Keys 1 to 4 fill
// the fields, a repeated key overwrites the earlier value, and the value of any other key is
// skipped. Absent keys leave the AudioContent defaults in place.
Result<AudioContent, DeserializationError> deserialize_audio_content(Reader& r) {
    AudioContent c;
    VORN_TRY_LET(n, read_len(r.read_map_len()));
    for (uint32_t i = 0; i < n; ++i) {
        auto key = r.read_raw_int();
        if (!key) return err(DE::num(key.error()));
        if (key->marker != msgpack::Marker::PosFixInt)
            return err(DE::num({msgpack::NumValueReadError::Kind::TypeMismatch}));
        switch (key->u) {
            case 1: { VORN_TRY_LET(v, read_num<uint32_t>(r)); c.sequence_number = v; break; }
            case 2: { VORN_TRY_LET(v, read_num<uint32_t>(r)); c.time_point = v; break; }
            case 3: {
                auto b = r.read_bool();
                if (!b) return err(DE::value(b.error()));
                c.is_end_of_spurt = *b;
                break;
            }
            case 4: {
                // Reads the bin length first, then exactly that many bytes; a failure of
                // read_bytes is reported as IO.
                VORN_TRY_LET(len, read_len(r.read_bin_len()));
                auto bytes = r.read_bytes(len);
                if (!bytes) return err(DE::io(bytes.error()));
                c.payload = *bytes;
                break;
            }
            default: {
                auto s = r.skip_value();
                if (!s) return err(DE::value(s.error()));
                break;
            }
        }
    }
    // Because leftover bytes are an error, the content map must be the last thing in the reader.
    if (!r.empty()) return err(DE::invalid("trailing bytes"));
    return c;
}

// Reads the type number, which must be a positive fixint (0 to 127), then the header for that
// type. Types 0 and 1 read a media header. Type 2 reads address, priority and label. Any other
// value yields Unknown, with its media header filled in only if one parses.
Result<DatagramHeader, DeserializationError> deserialize_datagram_header(Reader& r) {
    auto type = r.read_raw_int();
    if (!type) return err(DE::num(type.error()));
    if (type->marker != msgpack::Marker::PosFixInt)
        return err(DE::num({msgpack::NumValueReadError::Kind::TypeMismatch}));
    DatagramHeader h;
    switch (type->u) {
        case 0: { VORN_TRY_LET(m, deserialize_media_header(r)); h.v = DatagramHeader::MediaOnly{m}; return h; }
        case 1: { VORN_TRY_LET(m, deserialize_media_header(r)); h.v = DatagramHeader::Audio{m}; return h; }
        case 2: {
            SocketHeader s;
            auto first = r.read_raw_int();
            if (!first) return err(DE::num(first.error()));
            // The address must not be negative, and a U64 encoding must stay below 2^53; smaller
            // encodings cannot reach that bound. Example: a U64 value of 2^53 fails with
            // OutOfRange, while 2^53 - 1 is accepted.
            if (first->negative || (first->marker == msgpack::Marker::U64 && first->u >= (uint64_t{1} << 53)))
                return err(DE::num({msgpack::NumValueReadError::Kind::OutOfRange}));
            s.address = first->u;
            // Priority and label are read as int32_t and may be negative here, even though
            // write_socket_header refuses negative values.
            VORN_TRY_LET(priority, read_num<int32_t>(r));
            VORN_TRY_LET(label, read_num<int32_t>(r));
            s.priority = priority;
            s.label = label;
            h.v = DatagramHeader::Socket{s};
            return h;
        }
        default: {
            DatagramHeader::Unknown u;
            u.type = static_cast<uint8_t>(type->u);
            // The probe is a copy, so the trial parse leaves r just after the type. A failed parse
            // is dropped, and media stays empty.
            Reader probe = r;
            if (auto m = deserialize_media_header(probe)) u.media = *m;
            h.v = u;
            return h;
        }
    }
}

// header must come from deserialize_datagram_header on this same reader. Media-only reads nothing
// more. Audio reads the content map, which must use up the reader. Socket takes every remaining
// byte as its payload. Unknown keeps only the type and any media header.
Result<Datagram, DeserializationError> deserialize_datagram(Reader& r, const DatagramHeader& header) {
    Datagram d;
    if (auto* m = std::get_if<DatagramHeader::MediaOnly>(&header.v)) {
        d.v = Datagram::MediaOnly{m->media};
    } else if (auto* a = std::get_if<DatagramHeader::Audio>(&header.v)) {
        VORN_TRY_LET(content, deserialize_audio_content(r));
        d.v = Datagram::Audio{a->media, content};
    } else if (auto* s = std::get_if<DatagramHeader::Socket>(&header.v)) {
        d.v = Datagram::Socket{s->socket, r.take_rest()};
    } else {
        const auto& u = std::get<DatagramHeader::Unknown>(header.v);
        d.v = Datagram::Unknown{u.type, u.media};
    }
    return d;
}

}  // namespace vorn
