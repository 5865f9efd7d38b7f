// Registration of the module's classes. Each area provides one function per class;
// `register_classes` calls them in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace vorn::py_module {

void register_classes(pybind11::module_& m);

void bind_connection_pool(pybind11::module_& m);  // connection_pool.cpp
void bind_room(pybind11::module_& m);             // room.cpp
void bind_encoder(pybind11::module_& m);          // encoder.cpp
void bind_decoder(pybind11::module_& m);          // decoder.cpp
void bind_encoder_config(pybind11::module_& m);   // encoder.cpp
void bind_decoder_config(pybind11::module_& m);   // decoder.cpp
void bind_position(pybind11::module_& m);         // decoder.cpp
void bind_pipeline(pybind11::module_& m);         // pipeline.cpp
void bind_vad_config(pybind11::module_& m);       // pipeline.cpp: VornVadConfig, VornVadSensitivity
void bind_effect_type(pybind11::module_& m);      // pipeline.cpp
void bind_token_generator(pybind11::module_& m);  // token.cpp

}  // namespace vorn::py_module
