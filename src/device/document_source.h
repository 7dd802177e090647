#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pellora {

class DownloadSink;

// Device replies are read as JSON, which must be UTF-8; a name the device stores in another
// encoding would make the whole listing unreadable. Each byte that cannot be decoded is carried
// instead as one code point U+10FF80..U+10FFFF (private use: the byte's value + U+10FF00), which
// is valid UTF-8 and valid JSON text, and turned back into the byte when the text goes back to
// the device. A device that really sends those code points gets the bytes back instead.
std::string escape_undecodable_bytes(std::string_view text);
// The device's own bytes of a text escape_undecodable_bytes made.
std::string device_bytes(std::string_view text);
// The text with each carried byte written as `\xNN`, for the history and the log.
std::string readable_device_text(std::string_view text);
// The text with each carried byte replaced by `with`.
std::string replace_undecodable(std::string_view text, std::string_view with);

// What checks and registrations ask of a device: the list of new documents, their bodies, and
// new boxes. The device client in the program; a scripted fake in tests.
class DocumentSource {
  public:
    virtual ~DocumentSource() = default;
    virtual nlohmann::ordered_json read_new_docs_in_box(const std::string& box_name,
                                                        const std::string& pin,
                                                        std::optional<int> subscription_port,
                                                        const std::string& auth_token) = 0;
    virtual std::uint64_t download_file(const std::string& file_path_on_device,
                                        const std::string& pin, DownloadSink& sink) = 0;
    // Accepts the key the device presents now in place of the recorded one.
    virtual void trust_current_certificate() = 0;
    // CREATE: registers a new scan box; the device's reply.
    virtual nlohmann::ordered_json create_new_box(const std::string& box_name,
                                                  const std::string& pin) = 0;
};

}  // namespace pellora
