// VornRoom, VornConnectionStats, VornDatagram, VornDatagramStream, VornRpcStream.
//
// The room core runs on the pool's runtime and reports through a RoomSink (its
// downstream): status changes and events go to the event queue, voice datagrams to
// the datagram queue, and both update the join state. Python reads them through
// awaitables that resolve on the event loop that awaited them (async_bridge.hpp).
#include "module/room.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client_lib/downstream.hpp"
#include "client_lib/room/filter.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/room/stamp.hpp"
#include "module/async_bridge.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// --- Join state ---------------------------------------------------------------

struct JoinState {
    // Pending until the outcome of the join is known. Joined fills the peer id, room id and
    // customer; Closed fills only `message`.
    enum class Kind { Pending, Joined, Closed };
    Kind kind = Kind::Pending;
    PeerId own_peer_id = 0;
    std::string room_id;
    std::string customer;
    std::string message;  // Closed
};

// The join state, changed on the runtime thread and awaited from Python. Every
// waiter looks again at each change, on its own loop.
class JoinCell : public std::enable_shared_from_this<JoinCell> {
public:
    // Returns a copy taken under the lock, so readers on any thread see a consistent state.
    JoinState get() const {
        std::lock_guard lock(mu_);
        return state_;
    }

    // Runtime thread.
    void set(JoinState s) {
        {
            // The lock is released before `wake`, which takes the same non-recursive mutex itself.
            std::lock_guard lock(mu_);
            state_ = std::move(s);
        }
        wake();
    }
    // The room core let go of its sink: nothing will change any more.
    void sender_dropped() {
        {
            std::lock_guard lock(mu_);
            // From here on, a waiter still Pending is resolved with RoomClosed instead of waiting
            // forever.
            sender_gone_ = true;
        }
        wake();
    }

    // With the interpreter lock, inside a running loop.
    py::object wait() {
        py::object loop = running_loop();
        // The future belongs to the loop that awaits it. `settle` resolves it at once if the
        // outcome is already known, otherwise parks it.
        py::object future = loop.attr("create_future")();
        settle(Waiter{loop, future});
        return future;
    }

    ~JoinCell() { drop_waiters(waiters_); }

private:
    using Waiter = LoopWaiter;

    void wake() {
        {
            std::lock_guard lock(mu_);
            // A first look without the GIL skips acquiring it when nobody waits.
            if (waiters_.empty()) return;
        }
        // No GIL is acquired once the interpreter is going away.
        if (!python_alive()) return;
        py::gil_scoped_acquire gil;
        std::deque<Waiter> all;
        {
            std::lock_guard lock(mu_);
            // Swapping the deque out gives each parked waiter exactly one `settle` per change.
            // Those still Pending park themselves again.
            all.swap(waiters_);
        }
        auto self = shared_from_this();
        for (auto& w : all) {
            py::object loop = w.loop;
            // Futures are resolved on their own loop through `call_soon_threadsafe`. `self` keeps
            // the cell alive until the queued callbacks run.
            call_soon_threadsafe(loop, [self, w = std::move(w)]() mutable { self->settle(std::move(w)); });
        }
    }

    // With the interpreter lock, on the waiter's loop: resolves it or keeps it waiting.
    void settle(Waiter w) {
        // A future already done, for example a cancelled one, is left alone.
        if (w.future.attr("done")().cast<bool>()) return;
        JoinState s;
        bool gone;
        {
            std::lock_guard lock(mu_);
            s = state_;
            gone = sender_gone_;
            // Stays parked while Pending with the sink alive. A reset to Pending on Joining sends
            // woken waiters back to wait.
            if (s.kind == JoinState::Kind::Pending && !gone) {
                waiters_.push_back(std::move(w));
                return;
            }
        }
        // The result tuple is (own_peer_id, room_id, customer).
        if (s.kind == JoinState::Kind::Joined) {
            w.future.attr("set_result")(py::make_tuple(s.own_peer_id, s.room_id, s.customer));
        } else if (s.kind == JoinState::Kind::Closed) {
            // A close reported before or after joining gives JoinFailed with the close message.
            // Any later `joined()` also raises.
            auto e = to_py_err(VornError{VornError::Kind::JoinFailed, s.message});
            // The exception is set on the future rather than thrown, since it is delivered when
            // the future is awaited.
            w.future.attr("set_exception")(e.value());
        } else {
            // The remaining case is Pending with the sink gone, which gives RoomClosed without
            // detail.
            auto e = to_py_err(VornError{VornError::Kind::RoomClosed, {}});
            w.future.attr("set_exception")(e.value());
        }
    }

    // Mutable so that the const `get` can lock.
    mutable std::mutex mu_;
    JoinState state_;
    bool sender_gone_ = false;
    std::deque<Waiter> waiters_;
};

// --- Items --------------------------------------------------------------------

struct DatagramItem {
    // The room's id, or 0 when the media arrived without a room.
    uint32_t room_ref = 0;
    PeerId peer_id = 0;
    uint32_t ssrc_id = 0;
    ChannelMask channel_mask = 0;
    std::vector<uint8_t> data;
};

class PyDatagram {
public:
    // The payload is copied into a Python bytes object. Construction needs the GIL, which the
    // queue's converter runs under via `py::cast`.
    explicit PyDatagram(DatagramItem item)
        : room_ref(item.room_ref),
          peer_id(item.peer_id),
          ssrc_id(item.ssrc_id),
          channel_mask(item.channel_mask),
          data(reinterpret_cast<const char*>(item.data.data()), item.data.size()) {}
    uint32_t room_ref;
    PeerId peer_id;
    uint32_t ssrc_id;
    ChannelMask channel_mask;
    py::bytes data;
};

using EventQueue = AsyncQueue<std::string>;
using DatagramQueue = AsyncQueue<DatagramItem>;

// Converts one queued event text when Python reads it. Unparsable text raises InvalidRpc with the
// parser's message, and a failed conversion raises RpcConversion.
py::object event_to_py(std::string&& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw to_py_err(VornError{VornError::Kind::InvalidRpc, e.what()});
    }
    try {
        return json_to_py(parsed);
    } catch (py::error_already_set& e) {
        throw to_py_err(VornError{VornError::Kind::RpcConversion, e.what()});
    }
}

// --- The room's downstream ----------------------------------------------------

class RoomSink final : public Downstream {
public:
    // The sink holds shares of the join cell and both queues, so they outlive every report it
    // makes.
    RoomSink(std::shared_ptr<JoinCell> join, std::shared_ptr<EventQueue> events,
             std::shared_ptr<DatagramQueue> datagrams)
        : join_(std::move(join)), events_(std::move(events)), datagrams_(std::move(datagrams)) {}

    // The room core dropping its sink is the end signal: parked `joined()` waiters settle, and
    // both queues are closed.
    ~RoomSink() override {
        join_->sender_dropped();
        events_->close();
        datagrams_->close();
    }

    void emit_room_status(const std::shared_ptr<Room>&, RoomStatus status, const std::string& message) override {
        if (status == RoomStatus::Closed) {
            JoinState s;
            s.kind = JoinState::Kind::Closed;
            // An empty close message is replaced with "room closed", so JoinFailed always carries
            // some text.
            s.message = message.empty() ? "room closed" : message;
            join_->set(std::move(s));
        } else if (status == RoomStatus::Joining) {
            // Joining resets the state to Pending, so `joined()` waits again for the next outcome.
            join_->set(JoinState{});
        }
        nlohmann::ordered_json j;
        // `ordered_json` keeps "message" before "status" in the pushed text.
        j["RoomStatusChanged"] = {{"message", message}, {"status", std::string(to_string(status))}};
        events_->push(j.dump());
    }

    void emit_rpc(const std::shared_ptr<Room>&, std::string json) override {
        // Parsing without exceptions yields a discarded value for bad text; it fails `is_object`,
        // so the join state stays as it was. The raw text is still pushed, and reading it later
        // raises InvalidRpc.
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (parsed.is_object() && !parsed.empty() && parsed.begin().key() == "Joined") {
            const auto& body = parsed.begin().value();
            if (body.is_object()) {
                auto own = body.find("own_peer_id");
                auto room = body.find("room_id");
                auto customer = body.find("customer");
                // `own_peer_id` must be an unsigned number no larger than 4294967295. A value such
                // as -1, 4294967296 or "7" leaves the state unchanged, though the event is still
                // delivered.
                if (own != body.end() && own->is_number_unsigned() && own->get<uint64_t>() <= UINT32_MAX &&
                    room != body.end() && room->is_string() && customer != body.end() && customer->is_string()) {
                    JoinState s;
                    s.kind = JoinState::Kind::Joined;
                    s.own_peer_id = static_cast<PeerId>(own->get<uint64_t>());
                    s.room_id = room->get<std::string>();
                    s.customer = customer->get<std::string>();
                    join_->set(std::move(s));
                }
            }
        }
        // The join state is updated before the event is queued. A reader that sees the Joined
        // event therefore finds `joined()` and `customer` already reflecting it.
        events_->push(std::move(json));
    }

    void emit_media(const std::shared_ptr<Room>& room, PeerId sender, uint32_t ssrc_id, ChannelMask mask,
                    std::vector<uint8_t> bytes) override {
        datagrams_->push(DatagramItem{room ? room->id() : 0, sender, ssrc_id, mask, std::move(bytes)});
    }

    void emit_socket(const std::shared_ptr<Socket>&, std::vector<uint8_t>) override {
        // Peer sockets have no Python surface yet: their payloads are dropped.
    }

private:
    std::shared_ptr<JoinCell> join_;
    std::shared_ptr<EventQueue> events_;
    std::shared_ptr<DatagramQueue> datagrams_;
};

// --- Streams ------------------------------------------------------------------

class PyRpcStream {
public:
    explicit PyRpcStream(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
    // Every stream returned by `rpcs()` reads from the room's one event queue.
    py::object next() { return q_->next(); }

private:
    std::shared_ptr<EventQueue> q_;
};

class PyDatagramStream {
public:
    explicit PyDatagramStream(std::shared_ptr<DatagramQueue> q) : q_(std::move(q)) {}
    py::object next() { return q_->next(); }

private:
    std::shared_ptr<DatagramQueue> q_;
};

// --- Statistics ---------------------------------------------------------------

struct PyConnectionStats {
    uint64_t udp_tx_datagrams = 0;
    uint64_t udp_tx_bytes = 0;
    float udp_tx_loss = 0;
    uint64_t udp_rx_datagrams = 0;
    uint64_t udp_rx_bytes = 0;
    uint64_t cwnd = 0;
    uint64_t congestion_events = 0;
    float rtt = 0;

    // Loss is lost over sent times 100: 3 lost of 200 sent gives 1.5. With none sent it is 0,
    // which avoids dividing by zero.
    static PyConnectionStats from(const quic::ConnectionStats& s) {
        PyConnectionStats p;
        p.udp_tx_datagrams = s.packets_sent;
        p.udp_tx_bytes = s.bytes_sent;
        // The QUIC engine reports losses of the datagrams it carries (voice), not of
        // every packet: the loss figure is that of the datagrams sent.
        p.udp_tx_loss = s.datagrams_sent == 0 ? 0.0f
                                              : static_cast<float>(static_cast<double>(s.datagrams_lost) /
                                                                   static_cast<double>(s.datagrams_sent) * 100.0);
        p.udp_rx_datagrams = s.packets_received;
        p.udp_rx_bytes = s.bytes_received;
        p.cwnd = s.cwnd;
        p.congestion_events = s.congestion_events;
        const auto ns = s.smoothed_rtt.count();
        // The count is split into whole seconds and a remainder to keep precision in a double. For
        // example, 25300000 gives 0 + 0.0253 s, which is 25.3 ms.
        p.rtt = static_cast<float>((static_cast<double>(ns / 1'000'000'000) +
                                    static_cast<double>(ns % 1'000'000'000) / 1e9) *
                                   1000.0);
        return p;
    }
};

}  // namespace

// --- VornRoom -----------------------------------------------------------------

class PyRoom {
public:
    PyRoom(std::shared_ptr<Room> room, std::shared_ptr<JoinCell> join, std::shared_ptr<EventQueue> events,
           std::shared_ptr<DatagramQueue> datagrams)
        : room_(std::move(room)), join_(std::move(join)), events_(std::move(events)), datagrams_(std::move(datagrams)) {}

    // Releasing the last reference closes the room.
    ~PyRoom() {
        // A released room ends as if closed by the user.
        if (room_) room_->close();
    }

    uint32_t id() const { return room_->id(); }
    std::optional<std::string> name() { return room_->hello()->room_id; }
    // Gives None while Pending and after a close, even if the room had joined before.
    std::optional<std::string> customer() const {
        auto s = join_->get();
        if (s.kind != JoinState::Kind::Joined) return std::nullopt;
        return s.customer;
    }
    std::optional<PeerId> own_peer_id() const { return room_->own_peer_id(); }

    std::optional<PyConnectionStats> stats() {
        auto writer = room_->session_writer()->get();
        // With no session writer the room is not connected, and stats is None.
        if (!writer) return std::nullopt;
        // The connection lives on the runtime thread: read it there.
        std::promise<quic::ConnectionStats> read;
        auto got = read.get_future();
        // The read is posted to the room's executor, and `read` is captured by reference.
        asio::post(room_->executor(), [writer, &read] { read.set_value(writer->connection_stats()); });
        // The GIL is released while waiting, so the runtime thread is never blocked on it. After 2
        // seconds without an answer, the result is None.
        py::gil_scoped_release nogil;
        if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
        return PyConnectionStats::from(got.get());
    }

    py::object joined() { return join_->wait(); }
    PyRpcStream rpcs() const { return PyRpcStream(events_); }
    PyDatagramStream datagrams() const { return PyDatagramStream(datagrams_); }

    void send_datagram(py::handle data) {
        // Only bytes or a bytes subclass is accepted; bytearray and memoryview raise TypeError.
        if (!PyBytes_Check(data.ptr())) throw py::type_error("send_datagram() takes bytes");
        const char* p = PyBytes_AS_STRING(data.ptr());
        std::vector<uint8_t> bytes(p, p + PyBytes_GET_SIZE(data.ptr()));
        // Before joining, the own id is taken as 0. A stamping error, such as a datagram claiming
        // another sender, is raised as VornError.
        auto stamped = stamp_own_datagram(std::move(bytes), room_->own_peer_id().value_or(0));
        if (!stamped) throw to_py_err(stamped.error());
        room_->send_datagram(std::move(*stamped));
    }

    void send_rpc(py::handle rpc) { send_json(py_to_json(rpc)); }

    void set_channel_masks(py::handle masks, py::handle reset) {
        if (!PyDict_Check(masks.ptr())) throw py::type_error("set_channel_masks() takes a dict of peer id to mask");
        // Only True or False is accepted; 1 or None raise TypeError.
        if (!PyBool_Check(reset.ptr())) throw py::type_error("reset must be a bool");
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        for (auto item : py::reinterpret_borrow<py::dict>(masks)) {
            const auto peer = int_arg<uint32_t>(item.first, "peer id");
            const auto mask = int_arg<uint64_t>(item.second, "mask");
            // For example, {0: 1, 7: 3} with reset True sends
            // {"SetChannelMasks":{"masks":[[0,1],[7,3]],"reset":true}}, with pairs in the dict's
            // order.
            pairs.push_back({peer, mask});
        }
        nlohmann::ordered_json call;
        call["SetChannelMasks"] = {{"masks", pairs}, {"reset", reset.ptr() == Py_True}};
        send_json(call);
    }

    void close() { room_->close(); }

    py::dict dump() {
        py::dict d;
        d["cipher"] = false;
        d["gateway"] = room_->gateway() ? py::object(py::str(*room_->gateway())) : py::none();
        // The hello is dumped from a copy with the token redacted.
        d["hello"] = json_to_py(room_->hello_copy().to_json(TokenInJson::Redacted));
        d["id"] = room_->id();
        d["is_closed"] = room_->is_closed();
        const auto s = join_->get();
        switch (s.kind) {
            case JoinState::Kind::Pending: d["join"] = "pending"; break;
            case JoinState::Kind::Joined: d["join"] = "joined"; break;
            // A close shows as "failed: " followed by the close message.
            case JoinState::Kind::Closed: d["join"] = "failed: " + s.message; break;
        }
        const auto own = room_->own_peer_id();
        d["own_peer_id"] = own ? py::object(py::int_(*own)) : py::none();
        const auto addr = room_->server_address();
        d["server_address"] = addr ? py::object(py::str(*addr)) : py::none();
        return d;
    }

private:
    void send_json(const nlohmann::ordered_json& j) {
        std::string text;
        try {
            // nlohmann throws type_error when a string is not valid UTF-8. That becomes
            // InvalidRpc, and nothing is sent.
            text = j.dump();
        } catch (const nlohmann::json::exception& e) {
            throw to_py_err(VornError{VornError::Kind::InvalidRpc, e.what()});
        }
        room_->send_rpc(std::move(text));
    }

    std::shared_ptr<Room> room_;
    std::shared_ptr<JoinCell> join_;
    std::shared_ptr<EventQueue> events_;
    std::shared_ptr<DatagramQueue> datagrams_;
};

py::object join_py_room(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                        HelloRoom hello) {
    // The join cell and queues are created first, so the sink given to the room core and the
    // PyRoom share the very same objects.
    auto join = std::make_shared<JoinCell>();
    auto events = EventQueue::create(event_to_py);
    // Events stay text until read (`event_to_py`), while each datagram becomes a VornDatagram when
    // read.
    auto datagrams = DatagramQueue::create([](DatagramItem&& item) -> py::object {
        return py::cast(PyDatagram(std::move(item)));
    });
    Room::Options options;
    options.gateway = std::move(gateway);
    options.hello = std::move(hello);
    options.filter = std::make_shared<NoFilter>();
    options.downstream = std::make_shared<RoomSink>(join, events, datagrams);
    auto room = Room::create(pool, std::move(options));
    // A shared_ptr, matching the holder type that `bind_room` declares for VornRoom.
    return py::cast(
        std::make_shared<PyRoom>(std::move(room), std::move(join), std::move(events), std::move(datagrams)));
}

namespace {

std::string hex_mask(ChannelMask m) {
    // 24 chars fit "0x", 16 hex digits and the terminating zero.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(m));
    return buf;
}

}  // namespace

void bind_room(py::module_& m) {
    py::class_<PyRoom, std::shared_ptr<PyRoom>>(
        m, "VornRoom",
        "VORN room for voice chat communication.\n\n"
        "Example::\n\n"
        "    decoders = {}\n"
        "    async for datagram in room.datagrams():\n"
        "        decoders.setdefault(datagram.peer_id, VornDecoder()).push(datagram.data)\n\n"
        "    async for event in room.rpcs():\n"
        "        print(event)  # e.g. {\"PeerJoined\": {...}}\n")
        .def_property_readonly("id", &PyRoom::id, "Get the room's unique reference ID.")
        .def_property_readonly("name", &PyRoom::name,
                               "Get the room name, once known.\n\nSet from the join call when a name was given, "
                               "otherwise filled in by the server when the token carries exactly one room.")
        .def_property_readonly("customer", &PyRoom::customer, "Get the customer the room belongs to, once joined.")
        .def_property_readonly("own_peer_id", &PyRoom::own_peer_id, "Get the own peer ID, once joined.")
        .def_property_readonly("stats", &PyRoom::stats,
                               "Get current connection statistics for the room, if connected.")
        .def("joined", &PyRoom::joined,
             "Wait for the room to be joined.\n\nReturns a tuple (own_peer_id, room_id, customer).\n\n"
             "Raises:\n    VornError: If the room is closed before it was joined.")
        .def("rpcs", &PyRoom::rpcs, "Get an async iterator for RPCs and status changes, delivered as dicts.")
        .def("datagrams", &PyRoom::datagrams, "Get an async iterator for datagrams.")
        .def("send_datagram", &PyRoom::send_datagram, py::arg("data"),
             "Send a voice datagram to the room.\n\nDatagrams from an encoder created with peer_id 0 get the own "
             "peer ID stamped in here. A datagram claiming a different sender is rejected.")
        .def("send_rpc", &PyRoom::send_rpc, py::arg("rpc"), "Send an RPC command to the room.")
        .def("set_channel_masks", &PyRoom::set_channel_masks, py::arg("masks"), py::arg("reset") = true,
             "Tell the server which channels of which peers to receive.\n\n"
             "Args:\n    masks: Mapping of peer ID to channel bitmask; peer ID 0 is the default for all peers\n"
             "    reset: Whether to drop masks not mentioned here (default: True)")
        .def("close", &PyRoom::close, "Close the room connection.")
        .def("dump", &PyRoom::dump, "Dump the room state for debugging.");

    py::class_<PyConnectionStats>(m, "VornConnectionStats", "Statistics for the underlying connection of a room.")
        .def_readonly("udp_tx_datagrams", &PyConnectionStats::udp_tx_datagrams,
                      "The amount of outgoing UDP datagrams observed")
        .def_readonly("udp_tx_bytes", &PyConnectionStats::udp_tx_bytes,
                      "The total amount of bytes which have been transferred inside outgoing UDP datagrams")
        .def_readonly("udp_tx_loss", &PyConnectionStats::udp_tx_loss,
                      "The packet loss percentage of outgoing UDP datagrams")
        .def_readonly("udp_rx_datagrams", &PyConnectionStats::udp_rx_datagrams,
                      "The amount of incoming UDP datagrams observed")
        .def_readonly("udp_rx_bytes", &PyConnectionStats::udp_rx_bytes,
                      "The total amount of bytes which have been transferred inside incoming UDP datagrams")
        .def_readonly("cwnd", &PyConnectionStats::cwnd, "Current congestion window of the connection")
        .def_readonly("congestion_events", &PyConnectionStats::congestion_events,
                      "Congestion events on the connection")
        .def_readonly("rtt", &PyConnectionStats::rtt,
                      "Current best estimate of the connection latency (round-trip-time) in milliseconds");

    py::class_<PyDatagram>(m, "VornDatagram", "A voice datagram received from a peer.")
        .def_readonly("room_ref", &PyDatagram::room_ref, "The room reference ID")
        .def_readonly("peer_id", &PyDatagram::peer_id, "The peer ID of the sender")
        .def_readonly("ssrc_id", &PyDatagram::ssrc_id,
                      "Identifier of the media source, distinguishing successive streams of the same peer")
        .def_readonly("channel_mask", &PyDatagram::channel_mask,
                      "Bitmask of the channels the datagram was transmitted on")
        .def_readonly("data", &PyDatagram::data, "Get the raw datagram data as bytes.")
        .def("__repr__", [](const PyDatagram& d) {
            // For example, "VornDatagram(peer_id=5, ssrc_id=1, channel_mask=0x3, len=120)". The
            // payload itself is left out.
            return "VornDatagram(peer_id=" + std::to_string(d.peer_id) + ", ssrc_id=" + std::to_string(d.ssrc_id) +
                   ", channel_mask=" + hex_mask(d.channel_mask) + ", len=" + std::to_string(py::len(d.data)) + ")";
        });

    py::class_<PyDatagramStream>(m, "VornDatagramStream", "Async iterator over incoming datagrams.")
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", &PyDatagramStream::next);

    py::class_<PyRpcStream>(m, "VornRpcStream",
                            "Async iterator over incoming RPCs, each a dict with the event name as its only key.")
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", &PyRpcStream::next);
}

}  // namespace vorn::py_module
