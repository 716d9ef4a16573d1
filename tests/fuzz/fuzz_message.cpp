// Message::load on arbitrary bytes. A message file has no parameter block: only a short read can fail.

#include "Qelta/Message.hpp"
#include "harness.hpp"

#include <cstring>

using namespace QeltaFuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in = scratchDir() + "/message.bin";
    const std::string out = scratchDir() + "/message.out";
    writeFile(in, data, size);

    Qelta::Message msg(2, {1.0, -1.0});
    const std::string error = expectDocumented([&] { msg.load(in); }, {}, false);
    if (!error.empty()) {
        // The count is checked against the bytes left before anything is resized: the message is intact.
        if (msg.size() != 4 || msg[3] != Qelta::Complex(1.0, -1.0)) fail("a failed load changed the message");
        return 0;
    }

    // A loaded message saves back to exactly the bytes of its layout; whatever followed them is ignored.
    const std::size_t layout = 8 + 16 * msg.size();
    if (layout > size) fail("loaded more values than the file holds");
    msg.save(out);
    const std::vector<char> saved = readFile(out);
    if (saved.size() != layout || std::memcmp(saved.data(), data, layout) != 0)
        fail("save after load does not give the file's own bytes back");
    if (!msg.isEmpty()) {
        (void)msg.getLogSlots();
        (void)msg.toString();
    }
    return 0;
}
