#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellora::test {

// The simulated printer's model. Default: a document is listed as new until its whole body was
// sent, and stays downloadable after.
struct DeviceSimModel {
    // It leaves the listing once a READ_NEW_DOCS reply has listed it (its bytes stay).
    bool marks_read_on_listing = false;
    // Once its whole body was sent, its filePath answers 404.
    bool forget_after_download = false;
};

// The scan-box device simulator (tools/device-sim) as a real HTTPS peer on loopback, started
// for a test and stopped with it.
class DeviceSim {
  public:
    static constexpr std::chrono::seconds READY_TIMEOUT{15};

    using Model = DeviceSimModel;

    // Extra command-line arguments, e.g. {"--box", "scan01:1234:PERSONAL"}, and the model to
    // start in. Throws std::runtime_error when the simulator is not ready within READY_TIMEOUT.
    explicit DeviceSim(const std::vector<std::string>& args = {}, const Model& model = {});
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& cert_path() const { return cert_; }
    const std::string& key_path() const { return key_; }

    // One call of the admin interface; throws std::runtime_error on a transport failure or a
    // status of 400 and above.
    nlohmann::ordered_json admin(const std::string& method, const std::string& path,
                                 const nlohmann::ordered_json& body = nullptr) const;

    nlohmann::ordered_json requests() const { return admin("GET", "/requests")["requests"]; }
    int connections() const { return admin("GET", "/state")["connections"].get<int>(); }
    // Switches the running simulator to another model; POST /reset goes back to the start's.
    void set_model(const Model& model) const;

    void stop();

  private:
    int pid_ = -1;
    int port_ = 0;
    int admin_port_ = 0;
    std::string cert_;
    std::string key_;
};

// One line from `fd` without its line break. Throws std::runtime_error when `timeout` passes
// before the line is complete or the output ends first.
std::string read_line_within(int fd, std::chrono::milliseconds timeout);

// The folder of the simulator script in the source tree.
std::filesystem::path device_sim_script();

}  // namespace pellora::test
