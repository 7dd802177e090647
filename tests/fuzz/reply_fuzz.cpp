// Device replies: arbitrary status, content type and body through the reply handling and the
// error-message builder. Input: one byte choosing the status, the content type up to the first
// line break, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "device/document_source.h"
#include "device/hp_device_api.h"
#include "support/encoding.h"
#include "support/logging_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const long STATUSES[] = {200, 204, 400, 403, 404, 500, 502, 301, 201, 599};
    static pellora::HPDeviceAPI* api = [] {
        pellora::set_root_level(pellora::LogLevel::off);
        return new pellora::HPDeviceAPI(
            "fuzz.invalid", "id", "pc", [](std::string_view t) { return std::string(t); }, nullptr);
    }();
    if (size < 1) {
        return 0;
    }
    pellora::HttpResponse response;
    response.status = STATUSES[data[0] % (sizeof STATUSES / sizeof STATUSES[0])];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t line = rest.find('\n');
    response.content_type = rest.substr(0, line);
    response.body = line == std::string::npos ? "" : rest.substr(line + 1);
    // Undecodable bytes are carried reversibly, and what is parsed is always UTF-8. (A body that
    // already holds the carrying code points cannot be told apart; that is by design.)
    const std::string carried = pellora::escape_undecodable_bytes(response.body);
    if (!pellora::is_valid_utf8(carried) ||
        (pellora::device_bytes(response.body) == response.body &&
         pellora::device_bytes(carried) != response.body)) {
        std::abort();
    }
    try {
        const pellora::Json reply = api->_handle_reply(response);
        (void)pellora::HPDeviceAPI::_mask_pin_in_data(reply).dump();
    } catch (const pellora::UserError&) {
    }
    (void)api->_format_http_error(response);
    return 0;
}
