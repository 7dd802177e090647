#include "download/handoff.h"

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

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "device/device_certificate.h"
#include "device/known_devices.h"
#include "download/file_names.h"
#include "download/history.h"
#include "i18n/translation_v2.h"
#include "net/http_client.h"
#include "support/fs_util.h"
#include "support/platform/credential_store.h"
#include "support/platform/files.h"
#include "support/platform/process.h"
#include "support/utils.h"

namespace pellora {

namespace fs = std::filesystem;

namespace {

constexpr const char* SECRET_SERVICE = "Pellora";
constexpr long CONNECT_SECONDS = 30;
constexpr long STALL_SECONDS = 60;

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
Said as_is(std::string text) {
    return {text, text};
}

void say(HandoffResult& r, Said text) {
    r.text = std::move(text.english);
    r.shown_text = std::move(text.shown);
}

HandoffResult failed(HandoffResult r, Said text) {
    r.outcome = Outcome::failed;
    say(r, std::move(text));
    return r;
}

HandoffResult failed(HandoffResult r, std::string text) {
    return failed(std::move(r), as_is(std::move(text)));
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path_to_utf8(path.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// The last line of a process's error output, for the one-line result.
std::string last_line(const std::string& text) {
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

void tell_placed(const Placed& placed, HandoffResult& r) {
    if (placed) {
        placed(r);
    }
}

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

namespace {

// --- command and OCR ----------------------------------------------------------------------

HandoffResult run_command(HandoffResult r, const std::vector<std::string>& args,
                          std::int64_t timeout_seconds, bool replaces, const fs::path& replaced_as,
                          const HandoffDocument& doc, const HandoffContext& ctx,
                          const std::optional<Said>& missing_program_text, const Placed& placed) {
    const fs::path file = utf8_to_path(doc.path);
    // Short whatever the document's name, and the same for every run of this action on this
    // file: what an interrupted run left goes when it runs again.
    const fs::path output =
        file.parent_path() /
        copy_temporary_name(doc.path, path_to_utf8(file.parent_path()), r.index);
    std::error_code ec;
    if (replaces) {
        fs::remove(output, ec);
    }
    ProcessRequest request;
    for (const std::string& arg : args) {
        request.argv.push_back(fill_handoff_fields(arg, doc, path_to_utf8(output)));
    }
    request.time_limit = std::chrono::seconds(timeout_seconds);
    const ProcessResult p = run_process(request, ctx.stop.get());
    const auto cleanup = [&] { fs::remove(output, ec); };
    if (!p.started) {
        cleanup();
        return failed(r, missing_program_text
                             ? *missing_program_text
                             : said("could not start {}: {}", request.argv.front(), p.error));
    }
    if (p.stopped) {
        cleanup();
        return failed(r, said("stopped before it ended"));
    }
    if (p.timed_out) {
        cleanup();
        return failed(r, said("ended after {} seconds without finishing", timeout_seconds));
    }
    if (!p.exit_code) {
        cleanup();
        const std::string why = p.error.empty() ? "" : " (" + p.error + ")";
        const std::string tail = p.error_tail.empty() ? "" : ": " + last_line(p.error_tail);
        return failed(r, said("ended abnormally{}{}", why, tail));
    }
    if (*p.exit_code != 0) {
        cleanup();
        r.detail = p.error_tail;
        return failed(r, p.error_tail.empty()
                             ? said("exit status {}", *p.exit_code)
                             : said("exit status {}: {}", *p.exit_code, last_line(p.error_tail)));
    }
    if (replaces) {
        if (!fs::is_regular_file(output, ec) || fs::file_size(output, ec) == 0) {
            cleanup();
            return failed(r, said("exit status 0, but it wrote no output file"));
        }
        try {
            say(r, said("done; the file was replaced by its output"));
            if (replaced_as == file) {
                // The reader sees the old file or the new one, never a part.
                fs::rename(output, file);
                r.new_path = doc.path;
            } else {
                // Another name (an image's PDF): taken only while free, the file removed once
                // the history names the new one.
                r.new_path = move_to_free_name(path_to_utf8(output), path_to_utf8(replaced_as));
            }
            r.detail = r.new_path;
        } catch (const std::exception& e) {
            cleanup();
            return failed(r, said("its output could not replace the file: {}", e.what()));
        }
        if (r.new_path != doc.path) {
            tell_placed(placed, r);
            fs::remove(file, ec);
        }
        return r;
    }
    say(r, said("done"));
    return r;
}

HandoffResult run_ocr(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                      const HandoffContext& ctx, const Placed& placed) {
    const fs::path file = utf8_to_path(doc.path);
    const std::string ext = lower_extension(file);
    const bool pdf = ext == ".pdf";
    const bool image =
        ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".tif" || ext == ".tiff";
    if (!pdf && !image) {
        r.outcome = Outcome::skipped;
        say(r, said("not a PDF or an image"));
        return r;
    }
    // Pages that already have text are kept as they are; an image becomes a PDF beside it.
    std::vector<std::string> args = {"ocrmypdf", "-l", a.language, "--skip-text"};
    if (image) {
        args.insert(args.end(), {"--image-dpi", "300"});
    }
    args.insert(args.end(), {"{path}", "{output}"});
    fs::path target = file;
    target.replace_extension(".pdf");
    return run_command(r, args, a.timeout_seconds, true, target, doc, ctx,
                       said("ocrmypdf is not installed; the document is kept as it is"), placed);
}

// --- copy and move ------------------------------------------------------------------------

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

// --- uploads ------------------------------------------------------------------------------

struct Curl {
    HttpClient http;
    CURL* h = http.handle();
    curl_slist* headers = nullptr;
    Curl() = default;
    ~Curl() { curl_slist_free_all(headers); }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
};

size_t read_file_part(char* buffer, size_t size, size_t n, void* file) {
    return std::fread(buffer, size, n, static_cast<std::FILE*>(file));
}

int seek_file_part(void* file, curl_off_t offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(file), static_cast<long>(offset), origin) == 0
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_FAIL;
}

void close_file_part(void* file) {
    std::fclose(static_cast<std::FILE*>(file));
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() < 64 * 1024) {
        body->append(data, size * n);
    }
    return size * n;
}

// host:port of an https URL, for the key trusted on first use.
std::string host_port(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.find('@') != std::string::npos) {
        rest = rest.substr(rest.find('@') + 1);
    }
    const bool bracketed = !rest.empty() && rest.front() == '[';
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || (bracketed && colon < rest.find(']'))) {
        rest += ":443";
    }
    return rest;
}

// Sets what every upload shares: time limits, the stop, TLS. An error text when the server's
// key cannot be settled.
std::string prepare(Curl& c, const HandoffAction& a, const HandoffContext& ctx) {
    c.http.set_time_limits(std::chrono::seconds(CONNECT_SECONDS),
                           std::chrono::seconds(STALL_SECONDS));
    if (ctx.stop) {
        c.http.stop_on(ctx.stop.get());
    }
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https,http");
    c.http.trust_system_authorities();
    if (!a.trust_on_first_use || a.url.rfind("https://", 0) != 0) {
        return "";
    }
    // A server with a certificate no authority signed: its key is recorded the first time and
    // must stay the same, as a device's does.
    try {
        KnownDevices known(ctx.known_servers);
        const std::string address = host_port(a.url);
        std::optional<std::string> pin = known.pinned_key(address);
        if (!pin) {
            const DeviceCertificate cert =
                read_device_certificate(address, std::chrono::seconds(CONNECT_SECONDS));
            known.remember(address, cert.key_pin);
            ctx.logger->warn(
                "{}", tr("Trusting the key of {} on first use: {}", address, cert.fingerprint));
            pin = cert.key_pin;
        }
        c.http.pin_public_key(*pin);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

Said curl_failure(CURLcode code, const char* error_buffer) {
    if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
        return said(
            "the server's key is not the one trusted before; if it was replaced, remove its "
            "line from known_servers");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return said("stopped");
    }
    const std::string detail = error_buffer != nullptr && *error_buffer ? error_buffer : "";
    return as_is(std::string(curl_easy_strerror(code)) + (detail.empty() ? "" : ": " + detail));
}

std::optional<std::string> read_secret(const HandoffAction& a, const HandoffContext& ctx,
                                       Said& problem) {
    try {
        std::unique_ptr<CredentialStore> own;
        CredentialStore* store = ctx.store;
        if (store == nullptr) {
            own = make_system_credential_store();
            store = own.get();
        }
        auto secret = store->read(SECRET_SERVICE, handoff_secret_account(a));
        if (!secret) {
            problem = a.kind == HandoffKind::webdav
                          ? said("no password is stored for it (pellora-cli handoff secret)")
                          : said("no token is stored for it (pellora-cli handoff secret)");
        }
        return secret;
    } catch (const std::exception& e) {
        problem = said("the credential store: {}", e.what());
        return std::nullopt;
    }
}

std::string url_join(std::string base, const std::string& name, CURL* h) {
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    char* escaped = curl_easy_escape(h, name.c_str(), static_cast<int>(name.size()));
    base += escaped;
    curl_free(escaped);
    return base;
}

// One WebDAV request without a body to send; the status, or 0 with `error` set.
long dav_request(const HandoffAction& a, const HandoffContext& ctx, const std::string& password,
                 const char* method, const std::string& url, Said& error,
                 curl_off_t* length = nullptr) {
    Curl c;
    if (std::string problem = prepare(c, a, ctx); !problem.empty()) {
        error = as_is(problem);
        return 0;
    }
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.h, CURLOPT_USERNAME, a.username.c_str());
    curl_easy_setopt(c.h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "HEAD") {
        curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode rc = static_cast<CURLcode>(c.http.perform());
    if (rc != CURLE_OK) {
        error = curl_failure(rc, error_buffer);
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (length != nullptr) {
        curl_easy_getinfo(c.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, length);
    }
    return status;
}

HandoffResult run_webdav(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                         const HandoffContext& ctx) {
    Said problem;
    const std::optional<std::string> password = read_secret(a, ctx, problem);
    if (!password) {
        return failed(r, problem);
    }
    const fs::path file = utf8_to_path(doc.path);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
        return failed(r, said("cannot read {}: {}", doc.path, ec.message()));
    }
    // A free name on the server, numbered as in the download folder: nothing there is replaced.
    Curl names;
    const std::string stem = path_to_utf8(file.stem());
    const std::string ext = path_to_utf8(file.extension());
    std::string url;
    Said error;
    bool folders_made = false;
    for (int n = 0;; ++n) {
        const std::string name =
            n == 0 ? path_to_utf8(file.filename()) : stem + " (" + std::to_string(n) + ")" + ext;
        url = url_join(a.url, name, names.h);
        const long status = dav_request(a, ctx, *password, "HEAD", url, error);
        if (status == 0) {
            return failed(r, error);
        }
        if (status == 401 || status == 403) {
            return failed(r,
                          said("the server refused the user name or password (HTTP {})", status));
        }
        if (status == 404 || status == 409) {
            break;
        }
        if (status >= 300 && n == 0 && !folders_made) {
            return failed(r, said("the server answered HTTP {}", status));
        }
        if (n >= 999) {
            return failed(r, said("no free name on the server"));
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Curl c;
        if (std::string p = prepare(c, a, ctx); !p.empty()) {
            return failed(r, p);
        }
        std::FILE* in = open_for_reading(utf8_to_path(doc.path));
        if (in == nullptr) {
            return failed(r, said("cannot read {}", doc.path));
        }
        std::string body;
        char error_buffer[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c.h, CURLOPT_USERNAME, a.username.c_str());
        curl_easy_setopt(c.h, CURLOPT_PASSWORD, password->c_str());
        curl_easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c.h, CURLOPT_READDATA, in);
        curl_easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &keep_body);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error_buffer);
        const CURLcode rc = static_cast<CURLcode>(c.http.perform());
        std::fclose(in);
        if (rc != CURLE_OK) {
            return failed(r, curl_failure(rc, error_buffer));
        }
        long status = 0;
        curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
        if (status == 409 && !folders_made) {
            // The folder is missing: each level of the URL's path is made, then once more.
            folders_made = true;
            const std::size_t path_start = a.url.find('/', a.url.find("://") + 3);
            std::string prefix =
                path_start == std::string::npos ? a.url + "/" : a.url.substr(0, path_start + 1);
            std::string rest = path_start == std::string::npos ? "" : a.url.substr(path_start + 1);
            while (!rest.empty()) {
                const std::size_t slash = rest.find('/');
                prefix += rest.substr(0, slash) + "/";
                rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
                if (prefix.back() == '/' && prefix.size() > 1 && prefix[prefix.size() - 2] == '/') {
                    continue;
                }
                const long made = dav_request(a, ctx, *password, "MKCOL", prefix, error);
                if (made == 0) {
                    return failed(r, error);
                }
                if (made != 201 && made != 405 && made != 301) {
                    return failed(r, said("could not make the folder {} (HTTP {})", prefix, made));
                }
            }
            continue;
        }
        if (status == 401 || status == 403) {
            return failed(r,
                          said("the server refused the user name or password (HTTP {})", status));
        }
        if (status != 201 && status != 204 && status != 200) {
            return failed(r, said("the server answered HTTP {}", status));
        }
        // The size the server holds is the size sent.
        curl_off_t length = -1;
        const long checked = dav_request(a, ctx, *password, "HEAD", url, error, &length);
        if (checked != 200 || length != static_cast<curl_off_t>(size)) {
            return failed(r, checked == 0 ? error
                                          : said("the server holds {} bytes of {}",
                                                 static_cast<std::int64_t>(length),
                                                 static_cast<std::uintmax_t>(size)));
        }
        r.detail = url;
        say(r, said("uploaded to {}", url));
        return r;
    }
    return failed(r, said("the server answered HTTP 409 after its folders were made"));
}

HandoffResult run_paperless(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                            const HandoffContext& ctx) {
    Said problem;
    const std::optional<std::string> token = read_secret(a, ctx, problem);
    if (!token) {
        return failed(r, problem);
    }
    Curl c;
    if (std::string p = prepare(c, a, ctx); !p.empty()) {
        return failed(r, p);
    }
    std::string url = a.url;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += "/api/documents/post_document/";
    curl_mime* form = curl_mime_init(c.h);
    std::unique_ptr<curl_mime, void (*)(curl_mime*)> form_owner(form, &curl_mime_free);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "document");
    std::error_code ec;
    const auto size = fs::file_size(utf8_to_path(doc.path), ec);
    std::FILE* in = ec ? nullptr : open_for_reading(utf8_to_path(doc.path));
    if (in == nullptr) {
        return failed(r, said("cannot read {}", doc.path));
    }
    // The form owns the file from here and closes it.
    curl_mime_data_cb(part, static_cast<curl_off_t>(size), &read_file_part, &seek_file_part,
                      &close_file_part, in);
    curl_mime_filename(part, path_to_utf8(utf8_to_path(doc.path).filename()).c_str());
    if (!a.title.empty()) {
        part = curl_mime_addpart(form);
        curl_mime_name(part, "title");
        const std::string title =
            paperless_title(fill_handoff_fields(a.title, doc, "", FieldUse::text));
        curl_mime_data(part, title.c_str(), CURL_ZERO_TERMINATED);
    }
    for (std::int64_t tag : a.tags) {
        part = curl_mime_addpart(form);
        curl_mime_name(part, "tags");
        const std::string text = std::to_string(tag);
        curl_mime_data(part, text.c_str(), CURL_ZERO_TERMINATED);
    }
    const std::string authorization = "Authorization: Token " + *token;
    c.headers = curl_slist_append(c.headers, authorization.c_str());
    std::string body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.h, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode rc = static_cast<CURLcode>(c.http.perform());
    if (rc != CURLE_OK) {
        return failed(r, curl_failure(rc, error_buffer));
    }
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 401 || status == 403) {
        return failed(r, said("the server refused the token (HTTP {})", status));
    }
    if (status != 200) {
        std::string answer = body.substr(0, 200);
        std::replace(answer.begin(), answer.end(), '\n', ' ');
        return failed(r, answer.empty() ? said("the server answered HTTP {}", status)
                                        : said("the server answered HTTP {}: {}", status, answer));
    }
    // The answer is the consumption task's id as a JSON string.
    try {
        const auto id = nlohmann::json::parse(body);
        r.detail = id.is_string() ? id.get<std::string>() : id.dump();
    } catch (const std::exception&) {
        r.detail = body.substr(0, 100);
    }
    say(r, said("uploaded to {}, task {}", a.url, r.detail));
    return r;
}

// A small one-page PDF, for trying an action without a scan at hand.
void write_sample_pdf(const fs::path& file) {
    const std::string content = "BT /F1 24 Tf 72 720 Td (Pellora test) Tj ET";
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    const auto object = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>");
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream(file, std::ios::binary) << pdf;
}

}  // namespace

fs::path known_servers_file() {
    try {
        return utf8_to_path(get_programdata_path(Config::APP_NAME, "known_servers"));
    } catch (const std::exception&) {
        return {};
    }
}

const char* handoff_outcome_name(HandoffResult::Outcome outcome) {
    switch (outcome) {
        case Outcome::done:
            return "done";
        case Outcome::failed:
            return "failed";
        case Outcome::skipped:
            return "skipped";
    }
    return "failed";
}

std::string fill_handoff_fields(const std::string& text, const HandoffDocument& doc,
                                const std::string& output, FieldUse use) {
    const fs::path path = utf8_to_path(doc.path);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            ++i;
            continue;
        }
        const std::size_t end = c == '{' ? text.find('}', i) : std::string::npos;
        if (end == std::string::npos) {
            out += c;
            continue;
        }
        const std::string field = text.substr(i + 1, end - i - 1);
        std::string value;
        bool is_path = true;
        if (field == "path") {
            value = doc.path;
        } else if (field == "name") {
            value = path_to_utf8(path.filename());
        } else if (field == "folder") {
            value = path_to_utf8(path.parent_path());
        } else if (field == "box") {
            value = doc.box;
            is_path = false;
        } else if (field == "device") {
            value = doc.device;
            is_path = false;
        } else if (field == "output") {
            value = output;
        } else {
            out += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        // What the printer or the document named must never begin an argument as an option:
        // a file is given as "./-...", a box or device name as "_-...".
        if (use == FieldUse::argument && out.empty() && !value.empty() && value.front() == '-') {
            value.insert(0, is_path ? "./" : "_");
        }
        out += value;
        i = end;
    }
    return out;
}

std::string paperless_title(const std::string& title) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < title.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 &&
            ++characters > PAPERLESS_TITLE_CHARACTERS) {
            return title.substr(0, i);
        }
    }
    return title;
}

namespace {

HandoffResult run_handoff_placing(const HandoffAction& a, std::size_t index,
                                  const HandoffDocument& doc, const HandoffContext& ctx,
                                  const Placed& placed) {
    HandoffResult r;
    r.action = handoff_label(a);
    r.index = index;
    r.path = doc.path;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(utf8_to_path(doc.path), ec)) {
            return failed(r, said("the file is no longer there"));
        }
        switch (a.kind) {
            case HandoffKind::command:
                return run_command(r, a.command, a.timeout_seconds, a.replaces_file,
                                   utf8_to_path(doc.path), doc, ctx, std::nullopt, placed);
            case HandoffKind::ocr:
                return run_ocr(r, a, doc, ctx, placed);
            case HandoffKind::copy_to:
            case HandoffKind::move_to:
                return run_copy(r, a, doc, ctx, placed);
            case HandoffKind::webdav:
                return run_webdav(r, a, doc, ctx);
            case HandoffKind::paperless:
                return run_paperless(r, a, doc, ctx);
        }
        return failed(r, said("unknown action"));
    } catch (const std::exception& e) {
        return failed(r, e.what());
    }
}

}  // namespace

HandoffResult run_handoff(const HandoffAction& a, std::size_t index, const HandoffDocument& doc,
                          const HandoffContext& ctx) {
    return run_handoff_placing(a, index, doc, ctx, nullptr);
}

namespace {

// A pending row's detail while a process runs it.
const std::string RUNNING_IN = "running in process ";

// Another process that is still there runs this action now: it is not one to try again.
bool run_elsewhere(const HandoffRecord& rec) {
    if (rec.outcome != "pending" || !rec.detail.starts_with(RUNNING_IN)) {
        return false;
    }
    try {
        const long pid = std::stol(rec.detail.substr(RUNNING_IN.size()));
        return pid != current_process_id() && process_is_running(pid);
    } catch (const std::exception&) {
        return false;
    }
}

bool stopping(const HandoffContext& ctx) {
    return (ctx.stop && ctx.stop->stop_requested()) || (ctx.finish && ctx.finish->stop_requested());
}

bool usable(const HandoffAction& a) {
    return a.enabled && handoff_action_problems(a).empty();
}

void log_result(const HandoffResult& r, const HandoffContext& ctx) {
    const std::string name = path_to_utf8(utf8_to_path(r.path).filename());
    const std::string& text = r.shown_text.empty() ? r.text : r.shown_text;
    if (r.outcome == Outcome::failed) {
        ctx.logger->error("{}", tr("After download: '{}' failed for {}: {}", r.action, name, text));
    } else {
        ctx.logger->info("{}", tr("After download: '{}' {} for {}: {}", r.action,
                                  _(handoff_outcome_name(r.outcome)), name, text));
    }
}

HandoffRecord record_of(const HandoffResult& r, std::int64_t document_id) {
    HandoffRecord rec;
    rec.document_id = document_id;
    rec.path = r.path;
    rec.action_index = static_cast<int>(r.index);
    rec.action = r.action;
    rec.outcome = handoff_outcome_name(r.outcome);
    rec.text = r.text;
    rec.detail = r.detail;
    rec.time_utc = history_time_now_ms();
    return rec;
}

// Runs one action with its history row: taken before it starts (nothing when another run took
// it: then nothing runs), its end recorded, a new place of the file recorded before the old
// one is removed. An action cut off by a stop stays pending, to run again.
std::optional<HandoffResult> run_recorded(const HandoffAction& a, std::size_t index,
                                          const HandoffDocument& doc, const HandoffContext& ctx,
                                          History* history, std::int64_t document_id,
                                          std::optional<int> expected_attempts) {
    std::int64_t row = 0;  // 0: not recorded (no history, or one that cannot be written)
    if (history != nullptr && document_id > 0) {
        HandoffRecord start;
        start.document_id = document_id;
        start.path = doc.path;
        start.action_index = static_cast<int>(index);
        start.action = handoff_label(a);
        start.time_utc = history_time_now_ms();
        start.detail = RUNNING_IN + std::to_string(current_process_id());
        const std::optional<std::int64_t> taken = history->start_handoff(start, expected_attempts);
        if (!taken) {
            return std::nullopt;
        }
        row = *taken;
    }
    bool ended = false;
    HandoffResult r = run_handoff_placing(a, index, doc, ctx, [&](HandoffResult& placed) {
        if (row > 0) {
            history->end_handoff(row, record_of(placed, document_id), placed.new_path);
        }
        ended = true;
    });
    log_result(r, ctx);
    if (row > 0 && !ended) {
        HandoffRecord rec = record_of(r, document_id);
        if (r.outcome == Outcome::failed && ctx.stop && ctx.stop->stop_requested()) {
            rec.outcome = "pending";
        }
        history->end_handoff(row, rec, r.new_path == doc.path ? "" : r.new_path);
    }
    return r;
}

}  // namespace

std::vector<HandoffResult> run_handoffs(const std::vector<HandoffAction>& actions,
                                        HandoffDocument document, const HandoffContext& context,
                                        History* history, std::int64_t document_id) {
    std::vector<HandoffResult> results;
    if (history != nullptr && document_id > 0) {
        record_pending_handoffs(actions, document.path, *history, document_id);
    }
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const HandoffAction& a = actions[i];
        if (!usable(a)) {
            continue;
        }
        if (stopping(context)) {
            break;  // what is left stays pending
        }
        std::optional<HandoffResult> r =
            run_recorded(a, i, document, context, history, document_id, 0);
        if (!r) {
            break;  // another run took this document's actions
        }
        if (!r->new_path.empty()) {
            document.path = r->new_path;
        }
        results.push_back(std::move(*r));
    }
    return results;
}

void record_pending_handoffs(const std::vector<HandoffAction>& actions, const std::string& path,
                             History& history, std::int64_t document_id) {
    std::vector<std::pair<int, std::string>> pending;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (usable(actions[i])) {
            pending.emplace_back(static_cast<int>(i), handoff_label(actions[i]));
        }
    }
    if (!pending.empty()) {
        history.add_pending_handoffs(document_id, path, pending);
    }
}

std::vector<HandoffResult> retry_handoffs(const std::vector<HandoffAction>& actions,
                                          int max_attempts, const HandoffContext& context,
                                          History& history, const std::string& before_utc) {
    std::vector<HandoffResult> results;
    // Within one document the actions run in order: a move gives the later ones its new path,
    // and a document whose actions another run took gets none of its later ones here.
    std::map<std::pair<std::int64_t, std::string>, std::string> moved;
    std::set<std::int64_t> held;
    for (HandoffRecord rec : history.failed_handoffs(max_attempts, before_utc)) {
        if (stopping(context)) {
            break;
        }
        if (held.count(rec.document_id) != 0) {
            continue;
        }
        if (run_elsewhere(rec)) {
            held.insert(rec.document_id);
            continue;
        }
        if (const auto m = moved.find({rec.document_id, rec.path}); m != moved.end()) {
            rec.path = m->second;
        }
        const auto i = static_cast<std::size_t>(rec.action_index);
        if (i >= actions.size() || handoff_label(actions[i]) != rec.action || !usable(actions[i])) {
            continue;  // the action was changed or removed since: left to the user
        }
        std::error_code ec;
        if (!fs::is_regular_file(utf8_to_path(rec.path), ec)) {
            continue;
        }
        std::optional<HandoffResult> r =
            run_recorded(actions[i], i, {rec.path, rec.box, rec.device}, context, &history,
                         rec.document_id, rec.attempts);
        if (!r) {
            held.insert(rec.document_id);
            continue;
        }
        if (!r->new_path.empty() && r->new_path != rec.path) {
            moved[{rec.document_id, rec.path}] = r->new_path;
        }
        results.push_back(std::move(*r));
    }
    return results;
}

HandoffResult test_handoff(const HandoffAction& action, std::size_t index, const std::string& file,
                           const std::string& box, const std::string& device,
                           const Logger& logger) {
    HandoffResult r;
    r.action = handoff_label(action);
    r.index = index;
    r.path = file;
    // On a copy in a folder of its own: a move or a replacement never touches the user's file.
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) / temporary_name_for("pellora-test");
    try {
        fs::create_directories(folder);
        fs::path copy;
        if (file.empty()) {
            copy = folder / "pellora-test.pdf";
            write_sample_pdf(copy);
        } else {
            const fs::path given = utf8_to_path(file);
            if (!fs::is_regular_file(given, ec)) {
                fs::remove_all(folder, ec);
                return failed(r, said("{} is not a file", file));
            }
            copy = folder / given.filename();
            fs::copy_file(given, copy);
        }
        HandoffContext ctx{nullptr, known_servers_file(), logger, std::make_shared<StopToken>(),
                           nullptr};
        r = run_handoff(action, index, {path_to_utf8(copy), box, device}, ctx);
    } catch (const std::exception& e) {
        r = failed(r, e.what());
    }
    fs::remove_all(folder, ec);
    return r;
}

}  // namespace pellora
