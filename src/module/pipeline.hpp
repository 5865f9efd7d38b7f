// The Python face of an effect pipeline, for the classes that hand one out
// (`VornEncoder.pipeline`, `VornDecoder.pipeline`).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "audio/pipeline/pipeline.hpp"

namespace vorn::py_module {

// A new `VornPipeline` object sharing `pipeline` (which must not be null). Every
// object made for one pipeline sees the same effects; the pipeline lives as long as
// its last holder.
pybind11::object make_py_pipeline(std::shared_ptr<Pipeline> pipeline);

}  // namespace vorn::py_module
