#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pellora {

class DownloadSink;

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
