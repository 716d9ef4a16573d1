#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

// Checks the exact exception type: std::invalid_argument is a std::logic_error, so EXPECT_THROW with
// the base class would accept the wrong kind.
template <class E, class F>
void expectThrowExactly(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << "got " << typeid(e).name() << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}
