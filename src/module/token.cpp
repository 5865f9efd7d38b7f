#include "module/registry.hpp"

namespace vorn::py_module {

void bind_token_generator(pybind11::module_& m) {}

}  // namespace vorn::py_module
