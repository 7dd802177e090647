#pragma once
// The user's templates for the names and folders of saved documents: "{name}" keeps the
// device's name; fields in braces are filled per document; "{{" and "}}" are literal braces.
//   {name}  the device's name made safe     {stem}  that name without its extension
//   {ext}   its extension, without the dot  {box}   the scan box    {device} the device address
//   {date}  the local date, "%Y-%m-%d"      {time}  the local time, "%H%M%S"
//   {date:FORMAT} / {time:FORMAT}           the same with an strftime format
//   {seq}   a counter that starts at 1 each day
// Here: what a template may be, and the template filled in; download/name_template.h makes
// the result a safe name or folder.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace pellora {

inline constexpr const char* DEFAULT_FILE_NAME_TEMPLATE = "{name}";

// What a template is filled with for one document.
struct NameFields {
    std::string name;  // the device's file name as safe_document_name makes it
    std::string box;
    std::string device;
    std::time_t when = 0;  // local time is taken from it
    long long seq = 1;
};

// Why a template cannot be used (translated, naming the template and what to do), or nothing.
// A file name template may not hold a folder separator; a subfolder template may not leave the
// download folder (no "..", no absolute path or drive). An empty subfolder template is valid
// (no subfolder); an empty file name template is not.
std::optional<std::string> file_name_template_problem(std::string_view pattern);
std::optional<std::string> subfolder_template_problem(std::string_view pattern);

// Why the configuration's templates cannot be used, one line each; empty when they can. A
// check given such a template names and places documents as the defaults do.
std::vector<std::string> template_problems(const SettingsConfig& settings);

// Whether the template uses {seq} (only then is the day's counter advanced).
bool template_uses_seq(std::string_view pattern);

// A usable template filled in as it stands: field values have any "/" or "\\" replaced by
// "_", so only the template's own text and date and time formats bring separators.
std::string fill_name_template(std::string_view pattern, const NameFields& fields);

// The parts of a path between "/" and "\\" separators, empty ones included.
std::vector<std::string> split_path(std::string_view path);

// The day of `when` in local time, "YYYY-MM-DD".
std::string local_day(std::time_t when);

}  // namespace pellora
