// A small room server for tests, on loopback with a CA trusted through SSL_CERT_FILE:
// accepts one connection, answers CONNECT with 200, reads the room stream's hello and
// answers it as told. Runs on the test's io_context.
#pragma once

#include <unistd.h>

#include <asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/api.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/request.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/msgpack_stream.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/server.hpp"

namespace vorn::test {

// Owns the temporary directory that holds the certificates. The destructor uses the error_code
// overload of remove_all, so a failed cleanup is ignored instead of thrown, and it skips an empty
// path.
struct TestPki {
    ~TestPki() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    quic::PemFiles files;
};

// Certificates for "localhost" made once per process; every call trusts their CA.
inline const TestPki& room_server_pki() {
    // A function-local static is built once per process. If writing the certificates fails, the
    // runtime_error leaves the static uninitialised, and the local TestPki's destructor removes
    // the new directory as the exception unwinds.
    static const TestPki p = [] {
        TestPki p;
        p.dir = std::filesystem::temp_directory_path() / ("vorn_room_server_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p.dir);
        auto files = quic::write_default_certificates(p.dir.string());
        if (!files) throw std::runtime_error(files.error().to_string());
        p.files = *files;
        return p;
    }();
    ::setenv("SSL_CERT_FILE", p.files.ca_file.c_str(), 1);
    return p;
}

// How the server answers the join hello.
enum class JoinAnswer { Ok, Reject, CloseWithoutAnswer, Garbage };

// Keeps the accepted connection and its streams alive after serve_room_session returns, so the
// test can go on reading and writing. room_decoder holds any bytes that arrived after the hello.
struct ServedSession {
    std::shared_ptr<quic::Connection> conn;
    std::shared_ptr<quic::Stream> connect_stream;
    std::shared_ptr<quic::Stream> control;
    std::shared_ptr<quic::Stream> room;
    uint64_t session_id = 0;
    std::optional<BidiHello> hello;
    msgpack::MsgPackBytesDecoder room_decoder;
};

// dec.next() reports an error (return nullopt), a complete frame (return it) or a need for more
// input. In the last case the loop reads up to 2048 bytes and pushes them. End of stream or a read
// error also gives nullopt.
inline asio::awaitable<std::optional<h3::Frame>> read_h3_frame(quic::Stream& s, h3::FrameDecoder& dec) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
        auto f = dec.next();
        if (!f) co_return std::nullopt;
        if (*f) co_return std::move(**f);
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return std::nullopt;
        dec.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

// Same loop as read_h3_frame, but for one msgpack object. The decoder comes from the caller, so
// bytes read beyond the object stay in it for the next call.
inline asio::awaitable<std::optional<std::vector<uint8_t>>> read_msgpack_object(quic::Stream& s,
                                                                              msgpack::MsgPackBytesDecoder& dec) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
        auto o = dec.next();
        if (!o) co_return std::nullopt;
        if (*o) co_return std::move(**o);
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return std::nullopt;
        dec.push(std::span<const uint8_t>(buf.data(), *n));
    }
}

// Follows a fixed order: accept the connection, open the control stream and send settings, accept
// the CONNECT stream and answer 200, accept the room stream, read its WebTransport signal frame,
// read the msgpack hello, then reply as `answer` says. Each wait for a connection, stream, frame
// or hello ends the coroutine with nullopt if it fails, so the client must open the CONNECT stream
// before the room stream.
inline asio::awaitable<std::optional<ServedSession>> serve_room_session(std::shared_ptr<quic::ServerEndpoint> server,
                                                                        JoinAnswer answer,
                                                                        std::string reject_message = "room is full") {
    auto c = co_await server->accept();
    if (!c) co_return std::nullopt;
    ServedSession ss;
    ss.conn = *c;
    auto control = co_await ss.conn->open_uni();
    if (!control) co_return std::nullopt;
    ss.control = *control;
    // The control stream starts with its stream-type header, followed by one SETTINGS frame built
    // from h3::Settings::client(). The encode results are discarded.
    std::vector<uint8_t> settings;
    (void)h3::encode_uni_stream_header(h3::StreamType::Control, settings);
    (void)h3::Frame{h3::Settings::client()}.encode(settings);
    (void)co_await ss.control->write(settings);

    auto cs = co_await ss.conn->accept_bidi();
    if (!cs) co_return std::nullopt;
    ss.connect_stream = *cs;
    h3::FrameDecoder dec;
    auto request = co_await read_h3_frame(*ss.connect_stream, dec);
    if (!request) co_return std::nullopt;
    // Derived from the CONNECT stream's id and kept in the session for the test to compare.
    ss.session_id = h3::session_id_from_stream_id(static_cast<uint64_t>(ss.connect_stream->id()));
    std::vector<uint8_t> ok;
    (void)h3::Frame{h3::response_with_status("200")}.encode(ok);
    (void)co_await ss.connect_stream->write(ok);

    auto room = co_await ss.conn->accept_bidi();
    if (!room) co_return std::nullopt;
    ss.room = *room;
    h3::FrameDecoder room_frames;
    auto signal = co_await read_h3_frame(*ss.room, room_frames);
    // The room stream must begin with the WebTransport bidirectional-stream signal frame. Any
    // other first frame ends the session setup.
    if (!signal || !std::holds_alternative<h3::Frame::WebTransportBidiStream>(signal->v)) co_return std::nullopt;
    // The frame decoder may already hold bytes read past the signal frame. Those bytes are the
    // start of the msgpack hello, and without this push they would be lost.
    ss.room_decoder.push(room_frames.take_buffered());
    auto hello = co_await read_msgpack_object(*ss.room, ss.room_decoder);
    if (!hello) co_return std::nullopt;
    // A hello that does not read as BidiHello leaves `hello` empty, but the server still sends its
    // answer.
    if (auto h = BidiHello::read_msgpack(*hello)) ss.hello = *h;

    std::vector<uint8_t> reply;
    switch (answer) {
        case JoinAnswer::Ok: (void)BidiHelloResponse{BidiHelloResponse::Ok{}}.write_msgpack(reply); break;
        case JoinAnswer::Reject:
            (void)BidiHelloResponse{BidiHelloResponse::Rejected{std::move(reject_message)}}.write_msgpack(reply);
            break;
        // Valid msgpack, but not a response variant the client knows.
        case JoinAnswer::Garbage: reply = {0x81, 0xa4, 'N', 'o', 'p', 'e', 0x80}; break;  // {"Nope": {}}
        case JoinAnswer::CloseWithoutAnswer: break;
    }
    (void)co_await ss.room->write(reply, answer == JoinAnswer::CloseWithoutAnswer);
    co_return ss;
}

}  // namespace vorn::test
