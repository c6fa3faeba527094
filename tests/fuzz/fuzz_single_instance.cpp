// The message a later launch sends to the running copy. Whatever decodes
// encodes to the same bytes, and decodes again to the same message.

#include "fuzz_support.hpp"
#include "lumivora/platform/single_instance_channel.hpp"

using namespace lumivora::platform::single_instance;
namespace fuzz = lumivora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = fuzz::as_text(data, size);
    auto message = decode_message(bytes);
    if (!message) return 0;
    fuzz::check(!message->arguments.empty(), "a decoded message without arguments");
    const std::string encoded = encode_message(*message);
    fuzz::check(encoded == bytes, "a decoded message encodes to other bytes");
    auto again = decode_message(encoded);
    fuzz::check(again && *again == *message, "an encoded message decodes differently");
    return 0;
}
