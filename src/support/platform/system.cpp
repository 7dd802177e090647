// The system's answers that are the same everywhere: a data folder chosen for the run.
#include <mutex>

#include "support/platform/system.h"

namespace pellora {
namespace {

struct ChosenFolder {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
};

ChosenFolder& chosen() {
    static ChosenFolder c;
    return c;
}

}  // namespace

void use_data_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(chosen().mutex);
    chosen().folder = std::filesystem::absolute(folder);
}

std::optional<std::filesystem::path> chosen_data_folder() {
    std::lock_guard lock(chosen().mutex);
    return chosen().folder;
}

}  // namespace pellora
