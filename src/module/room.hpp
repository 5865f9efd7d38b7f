// VornRoom and the objects it hands out: the Python side of one joined room.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "client_lib/connection_pool/pool.hpp"
#include "common/api.hpp"

namespace vorn::py_module {

// Creates the room core on `pool` with its Python sink (the runner starts at once) and
// returns it as a VornRoom.
pybind11::object join_py_room(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                                     HelloRoom hello);

void bind_room(pybind11::module_& m);

}  // namespace vorn::py_module
