// Plaintext::load and Ciphertext::load on arbitrary bytes (one source, two targets: QELTA_FUZZ_CIPHERTEXT
// selects the ciphertext). The files begin with the parameter block of the receiving object's context.

#include "Qelta/Ciphertext.hpp"
#include "harness.hpp"

using namespace QeltaFuzz;

namespace {

#ifdef QELTA_FUZZ_CIPHERTEXT
using Object = Qelta::Ciphertext;
std::string state(const Object& o) {
    return std::to_string(o.getLevel()) + "/" + std::to_string(o.getLogSlots()) + "/" +
           std::to_string(o.getRescaleCounter()) + "/" + std::to_string(o.getData().size());
}
#else
using Object = Qelta::Plaintext;
std::string state(const Object& o) {
    return std::to_string(o.getLevel()) + "/" + std::to_string(o.getLogSlots()) + "/" +
           std::to_string(o.getData().size());
}
#endif

// The smallest preset keeps the objects' full slot vectors small (4096 values).
const Qelta::Context& context() {
    static const Qelta::Context ctx = Qelta::makeContext(Qelta::ParameterPreset::SD3);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in = scratchDir() + "/object.bin";
    const std::string out = scratchDir() + "/object.out";
    const std::string again = scratchDir() + "/object.again";
    writeFile(in, data, size);

    Object obj(context(), 3);
    obj.getData()[1] = {0.5, -0.25};  // a value no file overwrites unless the load succeeds
    const std::string before = state(obj);
    const std::vector<Qelta::Complex> valuesBefore = obj.getData();
    const std::string error = expectDocumented([&] { obj.load(in); }, {});
    if (!error.empty()) {
        // A load is all-or-nothing: whatever failed, the object is as it was.
        if (state(obj) != before || obj.getData() != valuesBefore) fail("a failed load changed the object");
        return 0;
    }
    if (obj.getData().size() > size / 16) fail("loaded more values than the file holds");

    // The object as loaded is usable: its text form, its slot count and its slot view either work or
    // refuse with the object's own argument error (a view above the context's full slots is refused
    // before it is allocated, which the allocation limit would catch).
    expectNoCrash([&] { (void)obj.toString(); }, {Kind::InvalidArgument});
    expectNoCrash([&] { (void)obj.getNumSlots(); }, {Kind::InvalidArgument});
    expectNoCrash([&] { (void)obj.getSlotValues(); }, {Kind::InvalidArgument});

    // Saving and reloading is a fixed point: the second save gives the bytes of the first.
    obj.save(out);
    Object reread(context());
    reread.load(out);
    reread.save(again);
    if (readFile(out) != readFile(again)) fail("save, load and save again changed the file");
    return 0;
}
