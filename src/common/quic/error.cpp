/*
 * Turns the QUIC error values into display text. Transport codes map to fixed phrases, and
 * TLS-alert codes (0x100 plus the alert number) become a handshake-failure phrase. Each error
 * type's to_string builds on transport_error_text and the reason phrase. StreamError and
 * DatagramError include the text of their ConnectionError when one is present.
 * ConnectError::from_connection sorts a failed connection into a TLS failure or a plain connection
 * failure before it is displayed. Each switch ends with a generic text, which is reached only for
 * a value outside the declared enumerators.
 */
#include "common/quic/error.hpp"

#include <gnutls/gnutls.h>

#include <string_view>

namespace vorn::quic {

namespace {

// Maps the transport error codes 0x0 through 0x10 to a phrase; any other code yields an empty
// view, which transport_error_text treats as unknown.
std::string_view transport_code_name(uint64_t code) {
    switch (code) {
        case 0x0: return "the connection is being closed abruptly in the absence of any error";
        case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
        case 0x2: return "the server refused to accept a new connection";
        case 0x3: return "received more data than permitted in advertised data limits";
        case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit for the corresponding stream type";
        case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
        case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already established";
        case 0x7: return "received a frame that was badly formatted";
        case 0x8: return "received transport parameters that were badly formatted, included an invalid value, was absent even though it is mandatory, was present though it is forbidden, or is otherwise in error";
        case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit";
        case 0xa: return "detected an error with protocol compliance that was not covered by more specific error codes";
        case 0xb: return "received an invalid Retry Token in a client Initial";
        case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
        case 0xd: return "received more data in CRYPTO frames than can be buffered";
        case 0xe: return "key update error";
        case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
        case 0x10: return "no viable network path exists";
        default: return {};
    }
}

// An empty reason adds nothing; otherwise the reason follows a colon, so reason "bad frame" gives
// ": bad frame".
std::string reason_suffix(const std::string& reason) { return reason.empty() ? std::string{} : ": " + reason; }

}  // namespace

std::string transport_error_text(uint64_t code) {
    // The TLS range is checked before the table: masking off the low byte leaves 0x100 for every
    // code from 0x100 to 0x1FF, so 0x130 gives "the cryptographic handshake failed: error 48".
    if ((code & ~uint64_t{0xff}) == 0x100) {
        return "the cryptographic handshake failed: error " + std::to_string(code & 0xff);
    }
    const auto name = transport_code_name(code);
    if (!name.empty()) return std::string(name);
    // Codes in neither range are printed in decimal, so 0x42 reads "unknown error code 66".
    return "unknown error code " + std::to_string(code);
}

std::string ConnectionError::to_string() const {
    switch (kind) {
        case Kind::ApplicationClosed:
            // Application codes are shown as numbers, not looked up: code 7 with reason "bye"
            // gives "closed by peer: bye (code 7)", and without a reason "closed by peer: 7".
            if (reason.empty()) return "closed by peer: " + std::to_string(code);
            return "closed by peer: " + reason + " (code " + std::to_string(code) + ")";
        case Kind::ConnectionClosed: return "closed by peer: " + transport_error_text(code) + reason_suffix(reason);
        case Kind::TransportError: return transport_error_text(code) + reason_suffix(reason);
        case Kind::TimedOut: return "timed out";
        case Kind::Reset: return "reset by peer";
        case Kind::LocallyClosed: return "closed";
        case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    }
    return "connection error";
}

std::string StreamError::to_string() const {
    switch (kind) {
        case Kind::ConnectionLost:
            // The connection error is optional; without it only the bare phrase remains.
            return connection ? "connection lost: " + connection->to_string() : std::string("connection lost");
        case Kind::Reset: return "stream reset by peer: error " + std::to_string(code);
        case Kind::Stopped: return "sending stopped by peer: error " + std::to_string(code);
        case Kind::ClosedStream: return "closed stream";
        case Kind::WrongDirection: return "stream is not open in this direction";
        case Kind::TooLong: return "stream data exceeds the read limit";
    }
    return "stream error";
}

std::string DatagramError::to_string() const {
    switch (kind) {
        case Kind::UnsupportedByPeer: return "datagrams not supported by peer";
        case Kind::TooLarge: return "datagram too large";
        case Kind::ConnectionLost:
            return connection ? "connection lost: " + connection->to_string() : std::string("connection lost");
    }
    return "datagram error";
}

ConnectError ConnectError::from_connection(const ConnectionError& e) {
    if (e.is_tls_alert()) {
        std::string reason = e.reason;
        if (reason.empty()) {
            const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.code & 0xff));
            // With no reason phrase, the alert's name comes from GnuTLS by the low byte of the
            // code; if GnuTLS has no name for it, the transport text ("the cryptographic handshake
            // failed: error N") is used.
            reason = name ? name : transport_error_text(e.code);
        }
        return tls_handshake(std::move(reason));
    }
    // Every other failure, including timeouts and peer closes with non-TLS codes, keeps the whole
    // ConnectionError.
    return quic_connection(e);
}

std::string ConnectError::to_string() const {
    switch (kind) {
        // Without a stored ConnectionError the text field is shown instead.
        case Kind::QuicConnection: return connection ? connection->to_string() : text;
        case Kind::TlsHandshake: return "failed to secure connection because " + text;
        case Kind::InvalidPath: return "'" + text + "' can not be encoded as path";
        case Kind::WebTransport:
        case Kind::QuicConnect:
        case Kind::QuicConfiguration:
        case Kind::QuicCipherSuite:
        case Kind::InvalidServerName:
        case Kind::IO: return text;
    }
    return text;
}

}  // namespace vorn::quic
