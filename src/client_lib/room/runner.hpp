// The runner of a room: connects through the connect manager, serves each established
// session with a worker, reconnects after a tiered backoff when a session ends, and
// reports every change of state downstream. Holds the room only weakly.
#pragma once

#include <asio.hpp>

#include <memory>

#include "client_lib/room/room.hpp"

namespace vorn {

// Spawns the runner of `room` on the room's executor. Called once, by Room::create.
void start_runner(const std::shared_ptr<Room>& room);

// The retry rule after a failed attempt: on the first connect cycle while nothing was
// refused and fewer than 3 attempts were made; on a reconnect while fewer than 3
// attempts were refused.
bool should_retry_connect(bool first_cycle, uint64_t attempts, uint64_t rejections) noexcept;

}  // namespace vorn
