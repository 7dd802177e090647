#pragma once
// What the kinds of after-download action share, and each kind's runner: one file a kind
// (handoff_command, handoff_files, handoff_webdav, handoff_paperless), the uploads' common
// set-up in handoff_upload, the dispatch, records and retries in handoff.cpp. Only those
// files include this.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "download/handoff.h"
#include "i18n/translation_v2.h"
#include "net/http_client.h"
#include "support/fs_util.h"

namespace pellora::handoff_detail {

namespace fs = std::filesystem;

using Outcome = HandoffResult::Outcome;

// A result's text twice: in English for the history and the command line (which users and
// scripts read), in the program's language for the log and the window.
struct Said {
    std::string english;
    std::string shown;
};

template <class... Args>
Said said(std::string_view message, Args&&... args) {
    return {tpl_format(message, args...), tr(message, args...)};
}

// A system's, a program's or a server's own words: the same in every language.
inline Said as_is(std::string text) {
    return {text, text};
}

inline void say(HandoffResult& r, Said text) {
    r.text = std::move(text.english);
    r.shown_text = std::move(text.shown);
}

inline HandoffResult failed(HandoffResult r, Said text) {
    r.outcome = Outcome::failed;
    say(r, std::move(text));
    return r;
}

inline HandoffResult failed(HandoffResult r, std::string text) {
    return failed(std::move(r), as_is(std::move(text)));
}

inline std::string lower_extension(const fs::path& path) {
    std::string ext = path_to_utf8(path.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// The last line of a process's error output, for the one-line result.
inline std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) {
        t.pop_back();
    }
    const std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Called once an action's new file is in place and before the file it came from is removed:
// the history then never names a file that is gone.
using Placed = std::function<void(HandoffResult&)>;

inline void tell_placed(const Placed& placed, HandoffResult& r) {
    if (placed) {
        placed(r);
    }
}

// --- the kinds ----------------------------------------------------------------------------

// A program run on the file: `replaces` when its output (at `replaced_as`) takes the file's
// place; `missing_program_text` the result when the program is not installed.
HandoffResult run_command(HandoffResult r, const std::vector<std::string>& args,
                          std::int64_t timeout_seconds, bool replaces, const fs::path& replaced_as,
                          const HandoffDocument& doc, const HandoffContext& ctx,
                          const std::optional<Said>& missing_program_text, const Placed& placed);
HandoffResult run_ocr(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                      const HandoffContext& ctx, const Placed& placed);
HandoffResult run_copy(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                       const HandoffContext& ctx, const Placed& placed);
HandoffResult run_webdav(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                         const HandoffContext& ctx);
HandoffResult run_paperless(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                            const HandoffContext& ctx);

// --- what the uploads share ---------------------------------------------------------------

struct Curl {
    HttpClient http;
    CURL* h = http.handle();
    curl_slist* headers = nullptr;
    Curl() = default;
    ~Curl() { curl_slist_free_all(headers); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
};

// A file's body read by libcurl from an open FILE*.
size_t read_file_part(char* buffer, size_t size, size_t n, void* file);
int seek_file_part(void* file, curl_off_t offset, int origin);
void close_file_part(void* file);
// Keeps the first 64 KiB of a reply in a std::string.
size_t keep_body(char* data, size_t size, size_t n, void* out);
// Sets what every upload shares: time limits, the stop, TLS. An error text when the server's
// key cannot be settled.
std::string prepare(Curl& c, const HandoffAction& a, const HandoffContext& ctx);
// A transfer's failure as the result says it.
Said curl_failure(CURLcode code, const char* error_buffer);
// The action's secret from the credential store; nothing, with `problem` set, when it cannot
// be read.
std::optional<std::string> read_secret(const HandoffAction& a, const HandoffContext& ctx,
                                       Said& problem);

}  // namespace pellora::handoff_detail
