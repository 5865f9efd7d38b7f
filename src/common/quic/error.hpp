// Error values of the QUIC layer: why a connection ended, why a stream operation
// failed, why a datagram could not be sent, and why a connection attempt failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace vorn::quic {

// Why a connection is gone (or going). Every waiter of a closed connection gets this.
struct ConnectionError {
    enum class Kind {
        ApplicationClosed,  // the peer closed with an application error code
        ConnectionClosed,   // the peer closed with a transport error code
        TransportError,     // this side detected a protocol or TLS failure and closed
        TimedOut,           // idle or handshake timeout, or the connect time limit
        Reset,              // stateless reset from the peer
        LocallyClosed,      // this side called close(code, reason)
        VersionMismatch,    // the peer supports none of our QUIC versions
    };

    Kind kind = Kind::LocallyClosed;
    uint64_t code = 0;    // application or transport error code, where there is one
    std::string reason;   // reason phrase of the CONNECTION_CLOSE frame
    bool remote = false;  // true when the peer ended the connection

    static ConnectionError timed_out() { return {Kind::TimedOut, 0, {}, false}; }

    // True for transport error codes carrying a TLS alert (0x100..0x1FF).
    bool is_tls_alert() const {
        return (kind == Kind::TransportError || kind == Kind::ConnectionClosed) && (code & ~uint64_t{0xff}) == 0x100;
    }

    std::string to_string() const;
    bool operator==(const ConnectionError&) const = default;
};

// Description of a QUIC transport error code ("the cryptographic handshake failed:
// error 48" for TLS alerts).
std::string transport_error_text(uint64_t code);

// Failure of an operation on one stream.
struct StreamError {
    enum class Kind {
        ConnectionLost,  // the connection closed; `connection` says why
        Reset,           // read: the peer reset its sending side with `code`
        Stopped,         // write: the peer asked us to stop sending with `code`
        ClosedStream,    // this side already finished, reset or stopped that direction
        WrongDirection,  // reading a local unidirectional stream or writing a remote one
        TooLong,         // read_to_end: more data than the given limit
    };

    Kind kind = Kind::ClosedStream;
    uint64_t code = 0;
    std::optional<ConnectionError> connection;

    static StreamError lost(ConnectionError e) { return {Kind::ConnectionLost, 0, std::move(e)}; }

    std::string to_string() const;
};

// Failure to queue a QUIC datagram.
struct DatagramError {
    enum class Kind {
        UnsupportedByPeer,  // the peer's transport parameters allow no datagrams
        TooLarge,           // larger than max_datagram_size()
        ConnectionLost,
    };

    Kind kind = Kind::TooLarge;
    std::optional<ConnectionError> connection;

    std::string to_string() const;
};

// Failure of a connection attempt. Display texts are fixed per variant.
struct ConnectError {
    enum class Kind {
        WebTransport,       // text: the request error's text (the layer above fills it in)
        QuicConnect,        // the engine refused to start the connection (bad address or name)
        QuicConnection,     // the connection failed; `connection` says how ("timed out", ...)
        QuicConfiguration,  // transport configuration rejected
        QuicCipherSuite,    // the TLS configuration offers no cipher suite usable for QUIC
        TlsHandshake,       // text: the reason of the TLS failure
        InvalidServerName,  // the resolver's error
        IO,                 // socket or endpoint creation failed
        InvalidPath,        // text: the URI path
    };

    Kind kind = Kind::IO;
    std::string text;
    std::optional<ConnectionError> connection;

    static ConnectError web_transport(std::string text) { return {Kind::WebTransport, std::move(text), {}}; }
    static ConnectError quic_connect(std::string text) { return {Kind::QuicConnect, std::move(text), {}}; }
    static ConnectError quic_connection(ConnectionError e) { return {Kind::QuicConnection, {}, std::move(e)}; }
    static ConnectError quic_configuration(std::string text) { return {Kind::QuicConfiguration, std::move(text), {}}; }
    static ConnectError quic_cipher_suite(std::string text) { return {Kind::QuicCipherSuite, std::move(text), {}}; }
    static ConnectError tls_handshake(std::string reason) { return {Kind::TlsHandshake, std::move(reason), {}}; }
    static ConnectError invalid_server_name(const std::error_code& ec) { return {Kind::InvalidServerName, ec.message(), {}}; }
    static ConnectError io(const std::error_code& ec) { return {Kind::IO, ec.message(), {}}; }
    static ConnectError invalid_path(std::string path) { return {Kind::InvalidPath, std::move(path), {}}; }

    // A failed handshake: TLS alerts become TlsHandshake, everything else QuicConnection.
    static ConnectError from_connection(const ConnectionError& e);

    std::string to_string() const;
};

}  // namespace vorn::quic
