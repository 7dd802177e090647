#pragma once
// Saved documents' names and folders from the user's templates (config/name_rules.h), made
// safe by the same rules as a device's name, and the per-day counter behind {seq}.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "config/name_rules.h"

namespace pellora {

// The file name for a document: the template filled in and made safe by the same rules as a
// device's name. A template with a problem gives the device's safe name.
std::string expand_file_name(std::string_view pattern, const NameFields& fields);

// The relative folder under the download folder: each component filled in and made safe, so a
// field's value can never add a separator or climb out. Empty for an empty template or one with
// a problem.
std::filesystem::path expand_subfolder(std::string_view pattern, const NameFields& fields);

// What a document would be saved as under these templates, relative to the download folder
// ("team/2026/03/2026-03-04_scan.pdf"), with "/" between folders; for showing the user.
std::string name_example(std::string_view file_name_template, std::string_view subfolder_template,
                         const NameFields& fields);

// The per-day counter behind {seq}, kept in a small file ("YYYY-MM-DD N") so it goes on across
// checks and restarts; without a file it counts within this object only.
class DailySequence {
  public:
    explicit DailySequence(std::filesystem::path file = {}) : file_(std::move(file)) {}
    // The next number for the day of `when` (local time): 1 on a new day.
    long long next(std::time_t when);

  private:
    std::mutex mutex_;
    std::filesystem::path file_;
    std::string day_;
    long long last_ = 0;
};

}  // namespace pellora
