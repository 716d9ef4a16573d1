#include <cstdint>

#include "Qelta/Sort.hpp"
#include "bindings.hpp"

namespace QeltaPy {

void bindSort(py::module_& m) {
    using Qelta::Ciphertext;
    using Qelta::HomEvaluator;
    // Python sorts whole networks only; the merge-only form stays in the library.
    m.def(
        "sort",
        [](const HomEvaluator& eval, const Ciphertext& op, Ciphertext& res, std::int32_t n, bool ascent) {
            Qelta::Math::sort(eval, op, res, n, ascent, false);
        },
        py::arg("eval"), py::arg("op"), py::arg("res"), py::arg("n"), py::arg("ascent"));
}

}  // namespace QeltaPy
