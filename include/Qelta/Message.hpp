#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace Qelta {

/// A slot value: two doubles, real part first (also in every file). Arithmetic on slots never uses
/// std::complex operators; it goes through the explicit real formulas of the evaluator.
using Complex = std::complex<double>;

/// Clear data: an ordered sequence of complex slots. A value type; copies copy every slot.
class Message {
public:
    using iterator = std::vector<Complex>::iterator;
    using const_iterator = std::vector<Complex>::const_iterator;

    Message() = default;
    /// 2^logSlots zero slots. std::invalid_argument when logSlots >= 64.
    explicit Message(std::uint64_t logSlots);
    /// 2^logSlots slots equal to initial. std::invalid_argument when logSlots >= 64.
    Message(std::uint64_t logSlots, Complex initial);
    /// Takes the values as they are (any length).
    explicit Message(std::vector<Complex> values) : data_(std::move(values)) {}

    std::uint64_t size() const { return data_.size(); }
    bool isEmpty() const { return data_.empty(); }
    /// floor(log2(size)) through the double logarithm. std::domain_error for an empty message, which has
    /// no log slots (log2 of 0 has no integer value).
    std::uint64_t getLogSlots() const;

    /// Unchecked: 0 <= index < size.
    Complex& operator[](std::size_t index) { return data_[index]; }
    const Complex& operator[](std::size_t index) const { return data_[index]; }
    /// Checked, with Python's reading of negative indices (counted from the end):
    /// std::out_of_range unless -size <= index < size.
    Complex& at(std::int64_t index);
    const Complex& at(std::int64_t index) const;
    iterator begin() { return data_.begin(); }
    iterator end() { return data_.end(); }
    const_iterator begin() const { return data_.begin(); }
    const_iterator end() const { return data_.end(); }

    std::vector<Complex>& getData() { return data_; }
    const std::vector<Complex>& getData() const { return data_; }

    /// Writes the message file; std::logic_error "[Save message] <path> File open error.".
    void save(const std::string& filePath) const;
    /// Replaces the content from a message file; std::logic_error "[Load message] <path> File open error.".
    /// A file too short for its count fails with the archive's short-read error and leaves the slots as they
    /// were.
    void load(const std::string& filePath);

    /// "[ item, item ]" with the ten-item elision; "[ ]" when empty.
    std::string toString() const;

private:
    std::vector<Complex> data_;
};

/// The text form shared by messages, plaintexts and ciphertexts.
std::string formatSlots(const Complex* values, std::size_t count);

}  // namespace Qelta
