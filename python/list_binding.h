/*
 * Exposes a C++ vector type to Python as a list-like class. bind_list lets nanobind create the
 * class, sets its docstring, then deletes six of the generated methods and defines them again with
 * its own texts. The deletion has to come first, since def on an existing name would add an
 * overload. The remaining generated methods stay as they are.
 */
#pragma once

// The list-like vector classes of the module: nanobind's standard vector binding, with the
// docstrings of the methods a user reads most written the way the module documents them.

#include <nanobind/nanobind.h>
#include <nanobind/stl/bind_vector.h>

#include <algorithm>

namespace quorl::python {

// The element type must be copyable and have operator==: values are copied in and out, and count
// and remove compare them.
template <typename Vector>
nanobind::class_<Vector> bind_list(nanobind::handle scope, const char* name, const char* doc) {
    namespace nb = nanobind;
    using Value = typename Vector::value_type;
    auto cls = nb::bind_vector<Vector>(scope, name);
    nb::setattr(cls, "__doc__", nb::str(doc));
    // Replaced rather than overloaded, so that each method keeps one signature and one text.
    for (const char* method : {"append", "insert", "pop", "extend", "count", "remove"}) {
        // Raises if the class lacks the name, so the generated binding must provide all six.
        nb::delattr(cls, method);
    }
    cls.def("append", [](Vector& v, const Value& value) { v.push_back(value); },
            "Append ``arg`` to the end of the list.")
        .def("insert",
             [](Vector& v, Py_ssize_t i, const Value& x) {
                 if (i < 0) {
                     i += static_cast<Py_ssize_t>(v.size());
                 }
                 // An index equal to the size is accepted and appends. With three elements, -1
                 // becomes 2 and inserts before the last one, while -4 becomes -1 and raises
                 // IndexError instead of being clamped as a Python list does.
                 if (i < 0 || static_cast<std::size_t>(i) > v.size()) {
                     throw nb::index_error();
                 }
                 v.insert(v.begin() + i, x);
             },
             "Insert object ``arg1`` before index ``arg0``.")
        .def("pop",
             [](Vector& v, Py_ssize_t i) {
                 const auto size = static_cast<Py_ssize_t>(v.size());
                 if (i < 0) {
                     i += size;
                 }
                 // On an empty vector the default -1 stays -1, so this raises IndexError before
                 // any element is touched.
                 if (i < 0 || i >= size) {
                     throw nb::index_error();
                 }
                 // Copied out before the erase, which would invalidate a reference to the element.
                 Value result = v[static_cast<std::size_t>(i)];
                 v.erase(v.begin() + i);
                 return result;
             },
             nb::arg("index") = -1, "Remove and return item at ``index`` (default last).")
        .def("extend", [](Vector& v, const Vector& src) { v.insert(v.end(), src.begin(), src.end()); },
             "Extend ``self`` by appending elements from ``arg``.")
        .def("count", [](const Vector& v, const Value& x) { return std::count(v.begin(), v.end(), x); },
             "Return number of occurrences of ``arg``.")
        .def("remove",
             [](Vector& v, const Value& x) {
                 const auto at = std::find(v.begin(), v.end(), x);
                 // An absent value raises ValueError, as with a Python list; erasing the end
                 // iterator would be undefined.
                 if (at == v.end()) {
                     throw nb::value_error();
                 }
                 v.erase(at);
             },
             "Remove first occurrence of ``arg``.");
    return cls;
}

}  // namespace quorl::python
