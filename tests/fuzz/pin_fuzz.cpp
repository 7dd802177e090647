// PIN cipher text read from the configuration file, which anyone with the file can edit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/pin_protection.h"
#include "support/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)pellora::decrypt_with_key_text(text, "fuzz-key");
    if (const auto bytes = pellora::base64_decode(text)) {
        // Whatever decodes must survive an encode/decode round trip. (Text equality is too
        // strict: non-zero padding bits decode, as in other common decoders.)
        if (pellora::base64_decode(pellora::base64_encode(*bytes)) != bytes) {
            __builtin_trap();
        }
    }
    return 0;
}
