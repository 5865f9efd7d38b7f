// Pieces shared by the encoder, decoder and pipeline classes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "common/position.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"
#include "module/pipeline.hpp"

namespace vorn::py_module {

// A channel argument: OverflowError beyond 8 bits, VornError beyond 63.
inline Channel channel_arg(pybind11::handle value) {
    const auto raw = int_arg<uint8_t>(value, "channel");
    auto ch = Channel::from(raw);
    if (!ch) throw to_py_err(VornError{VornError::Kind::InvalidChannel, {}});
    return *ch;
}

}  // namespace vorn::py_module
