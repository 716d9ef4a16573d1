#pragma once

// A quicker way into the overloaded methods of a class, for the calls made of objects alone.
//
// pybind11 resolves a call by trying the overloads in registration order, first without conversions, then with
// them; even with the quick refusals of operand_casters.hpp, every overload tried costs a fresh call record, a
// caster per argument and a copy kept for the second pass. Most evaluator calls pass only objects of the
// module's classes (ev.add(a, b, r), ev.add(op1=a, op2=b, res=r)), and for those the first pass has a simple
// answer: the first overload that takes the positional and keyword arguments by pybind11's rules and whose every
// parameter is a class the argument is an instance of (a parameter of any other type refuses such an object
// without conversions: numbers, booleans, strings and lists do not take a ciphertext). That overload is called
// directly, the way pybind11 calls it. Every other call goes to pybind11's own dispatcher unchanged: numbers,
// None, Python subclasses, objects of other extensions, a call that needs a default, an overload whose
// parameters could not be read, and a call that matches nothing (and gets pybind11's TypeError).
//
// The parameters are read from each overload's signature, the text pybind11 shows in the docstring; the
// function objects, their docstrings and signatures stay what pybind11 made.

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace QeltaPy {

/// Gives every overloaded method of `cls` the quicker entry above. `classes` are the classes whose instances
/// the quicker entry may take as arguments (the class itself among them); call once, after the last .def.
void quickenOverloads(pybind11::handle cls, std::initializer_list<pybind11::handle> classes);

}  // namespace QeltaPy
