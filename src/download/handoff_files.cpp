#include "download/handoff_kinds.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "download/file_names.h"
#include "support/fs_util.h"
#include "support/platform/files.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

// Links `from` under `desired` or, when taken, the first free numbered name beside it, never
// replacing a file; the file is then under both names. Nothing when the file system cannot
// link it there (another file system, no links): the caller copies instead.
std::optional<fs::path> link_to_free_name(const fs::path& from, const fs::path& desired) {
    for (int tries = 0; tries < 256; ++tries) {
        const fs::path target = utf8_to_path(get_unique_filename(path_to_utf8(desired)));
        std::error_code ec;
        fs::create_hard_link(from, target, ec);
        if (!ec) {
            return target;
        }
        if (ec != std::errc::file_exists) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A stable 64-bit hash (FNV-1a): the same text gives the same name in every run.
std::uint64_t stable_hash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const unsigned char c : text) {
        h = (h ^ c) * 1099511628211ULL;
    }
    return h;
}

constexpr std::string_view COPY_TEMP_PREFIX = ".pellora-copy-";
constexpr std::string_view COPY_TEMP_SUFFIX = ".tmp";
constexpr std::size_t COPY_TEMP_DIGITS = 16;
// A copy's temporary file this old was left by a run that ended without finishing it.
constexpr auto STALE_COPY_AGE = std::chrono::hours(24);

}  // namespace

std::string copy_temporary_name(const std::string& file, const std::string& folder,
                                std::size_t index) {
    return fmt::format("{}{:016x}{}", COPY_TEMP_PREFIX,
                       stable_hash(file + '\0' + folder + '\0' + std::to_string(index)),
                       COPY_TEMP_SUFFIX);
}

bool is_copy_temporary_name(std::string_view name) {
    if (name.size() != COPY_TEMP_PREFIX.size() + COPY_TEMP_DIGITS + COPY_TEMP_SUFFIX.size() ||
        !name.starts_with(COPY_TEMP_PREFIX) || !name.ends_with(COPY_TEMP_SUFFIX)) {
        return false;
    }
    for (const char c : name.substr(COPY_TEMP_PREFIX.size(), COPY_TEMP_DIGITS)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::size_t remove_stale_copy_temporaries(const std::string& folder,
                                          std::chrono::system_clock::duration max_age,
                                          const Logger& logger) {
    std::error_code ec;
    fs::directory_iterator it(utf8_to_path(folder), ec);
    std::size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!is_copy_temporary_name(path_to_utf8(it->path().filename())) ||
            it->symlink_status(entry_ec).type() != fs::file_type::regular) {
            continue;
        }
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written <= max_age) {
            continue;
        }
        if (fs::remove(it->path(), entry_ec)) {
            ++removed;
            logger->debug("{}", tr("Removed an unfinished copy {}", path_to_utf8(it->path())));
        }
    }
    return removed;
}

namespace handoff_detail {

HandoffResult run_copy(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                       const HandoffContext& ctx, const Placed& placed) {
    const fs::path file = utf8_to_path(doc.path);
    const fs::path folder = utf8_to_path(a.folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return failed(r, said("the folder {} is not there", a.folder));
    }
    {
        // Unfinished copies of runs that ended without cleaning up, once per folder and run.
        static std::mutex mutex;
        static std::set<std::string> cleaned;
        std::lock_guard lock(mutex);
        if (cleaned.insert(a.folder).second) {
            remove_stale_copy_temporaries(a.folder, STALE_COPY_AGE, ctx.logger);
        }
    }
    const fs::path desired = folder / file.filename();
    const bool move = a.kind == HandoffKind::move_to;
    // The same name for every run of this action on this file: what an interrupted run left is
    // removed when it runs again.
    const fs::path temp = folder / copy_temporary_name(doc.path, a.folder, r.index);
    try {
        std::optional<fs::path> target;
        if (move) {
            // Within one file system a second link is whole at once; the first goes once the
            // history names the new place.
            target = link_to_free_name(file, desired);
        }
        if (!target) {
            // Under a hidden temporary name until complete: a consumer watching the folder never
            // takes half a file.
            fs::remove(temp, ec);
            copy_into_new_file(file, temp);
            target = utf8_to_path(move_to_free_name(path_to_utf8(temp), path_to_utf8(desired)));
        }
        r.detail = path_to_utf8(*target);
        if (move) {
            r.new_path = r.detail;
            say(r, said("moved to {}", r.detail));
            tell_placed(placed, r);
            if (!fs::remove(file, ec) && ec) {
                ctx.logger->warn("{}", tr("After download: {} is also still at {}: {}", r.detail,
                                          doc.path, ec.message()));
            }
        } else {
            say(r, said("copied to {}", r.detail));
        }
        return r;
    } catch (const std::exception& e) {
        fs::remove(temp, ec);
        return failed(r, e.what());
    }
}

}  // namespace handoff_detail
}  // namespace pellora
