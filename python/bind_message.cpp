#include <pybind11/complex.h>

#include <cstdint>

#include "Qelta/Message.hpp"
#include "bindings.hpp"

namespace QeltaPy {

namespace {
constexpr const char* kDefaultDoc = "default constructor";
constexpr const char* kLogSlotsDoc = "construct a dummy message based on a given log_slots.";
constexpr const char* kLogSlotsInitialDoc = "construct a dummy message based on given log_slots and initial";
constexpr const char* kCopyDoc = "copying";

// Walks a message by position and compares against its current length at every step, so an iterator
// outliving a reload of its message never reads past the slots it has now. Once exhausted it stays so.
struct SlotCursor {
    const Qelta::Message* message;
    std::size_t position;
    mutable bool exhausted;
    Qelta::Complex operator*() const { return (*message)[position]; }
    SlotCursor& operator++() {
        ++position;
        return *this;
    }
};
struct SlotEnd {};
bool operator==(const SlotCursor& cursor, SlotEnd) {
    if (cursor.position >= cursor.message->size()) cursor.exhausted = true;
    return cursor.exhausted;
}
}  // namespace

void bindMessage(py::module_& m) {
    using Qelta::Complex;
    using Qelta::Message;
    py::class_<Message>(m, "Message")
        .def(py::init<>(), kDefaultDoc)
        .def(py::init<std::uint64_t>(), py::arg("log_slots"), kLogSlotsDoc)
        .def(py::init<std::uint64_t, Complex>(), py::arg("log_slots"), py::arg("initial"), kLogSlotsInitialDoc)
        .def(py::init<const Message&>(), py::arg("msg"), kCopyDoc)
        .def("is_empty", &Message::isEmpty)
        .def("save", &Message::save, py::arg("file_path"))
        .def("load", &Message::load, py::arg("file_path"))
        .def("__len__", &Message::size)
        .def(
            "__setitem__", [](Message& msg, std::int32_t idx, Complex value) { msg.at(idx) = value; },
            py::arg("idx"), py::arg("value"))
        .def(
            "__getitem__", [](const Message& msg, std::int32_t idx) { return msg.at(idx); }, py::arg("idx"))
        .def(
            "__getitem__",
            [](const Message& msg, const py::slice& slice) {
                py::ssize_t start = 0, stop = 0, step = 0, count = 0;
                if (!slice.compute(static_cast<py::ssize_t>(msg.size()), &start, &stop, &step, &count))
                    throw py::error_already_set();
                py::list selected(count);
                for (py::ssize_t i = 0; i < count; ++i, start += step)
                    selected[static_cast<std::size_t>(i)] = py::cast(msg[static_cast<std::size_t>(start)]);
                return selected;
            },
            py::arg("slice"))
        .def(
            "__iter__",
            [](const Message& msg) { return py::make_iterator(SlotCursor{&msg, 0, false}, SlotEnd{}); },
            py::keep_alive<0, 1>())
        .def("__repr__", &Message::toString)
        .def_property_readonly("log_slots", &Message::getLogSlots);
}

}  // namespace QeltaPy
