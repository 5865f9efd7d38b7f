// One implementation of the enumeration classes' behaviour: members are class
// attributes holding instances, int() gives the number, repr() is "Class.Member",
// == and != compare with members of the same class and with integers, and every
// other operand or comparison yields NotImplemented.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn::py_module {

// The Python-side value of a C++ enumeration E (whose underlying values are the numbers).
template <class E>
struct EnumMember {
    E value;
};

template <class E>
struct EnumNames {
    static inline std::string class_name;
    static inline std::vector<std::pair<std::string, long long>> members;

    static std::string name_of(long long number) {
        for (const auto& [n, v] : members)
            if (v == number) return n;
        return std::to_string(number);
    }
};

template <class E>
pybind11::class_<EnumMember<E>> bind_enum(pybind11::module_& m, const char* class_name,
                                          std::initializer_list<std::pair<const char*, E>> members,
                                          const char* doc) {
    namespace py = pybind11;
    using Member = EnumMember<E>;
    EnumNames<E>::class_name = class_name;
    EnumNames<E>::members.clear();
    auto number = [](const Member& self) { return static_cast<long long>(self.value); };

    py::class_<Member> cls(m, class_name, doc);
    cls.def("__int__", number)
        .def("__index__", number)
        .def("__hash__", [](const Member& self) { return py::hash(py::int_(static_cast<long long>(self.value))); })
        .def("__repr__", [](const Member& self) {
            return EnumNames<E>::class_name + "." + EnumNames<E>::name_of(static_cast<long long>(self.value));
        });
    auto compare = [](const Member& self, py::handle other, bool want_equal) -> py::object {
        const long long mine = static_cast<long long>(self.value);
        long long theirs;
        if (py::isinstance<Member>(other)) {
            theirs = static_cast<long long>(other.cast<const Member&>().value);
        } else if (PyLong_Check(other.ptr())) {
            int overflow = 0;
            theirs = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
            if (overflow) return py::bool_(!want_equal);
        } else {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_((mine == theirs) == want_equal);
    };
    cls.def("__eq__", [compare](const Member& self, py::handle o) { return compare(self, o, true); }, py::is_operator());
    cls.def("__ne__", [compare](const Member& self, py::handle o) { return compare(self, o, false); }, py::is_operator());
    for (const auto& [name, value] : members) {
        EnumNames<E>::members.emplace_back(name, static_cast<long long>(value));
        cls.attr(name) = py::cast(Member{value});
    }
    return cls;
}

}  // namespace vorn::py_module
