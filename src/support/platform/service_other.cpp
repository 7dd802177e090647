// No service manager here: the watch runs under the system's own (the systemd unit).
#include <stdexcept>

#include "support/platform/service.h"

namespace pellora {
namespace {

// Being [[noreturn]], it lets the callers that return a value end without a return statement.
[[noreturn]] void unsupported() {
    throw std::runtime_error("there is no Windows service manager on this system");
}

}  // namespace

bool services_supported() {
    return false;
}

ServiceInstalled install_service(const ServiceDefinition&) {
    unsupported();
}

bool uninstall_service(const std::string&, std::chrono::seconds) {
    unsupported();
}

ServiceState query_service(const std::string&) {
    unsupported();
}

std::filesystem::path shared_data_folder(const std::string&) {
    unsupported();
}

void give_folder_to_service(const std::filesystem::path&, const std::string&) {
    unsupported();
}

// Does not throw, unlike the calls above: an empty name already means the account is unknown.
std::string account_name() {
    return {};
}

// Neither `work` nor `stop` is called here; the empty result differs from a status of 0, which
// would mean `work` had run.
std::optional<int> run_as_service(const std::string&, const std::function<int()>&,
                                  const std::function<void()>&) {
    return std::nullopt;
}

}  // namespace pellora
