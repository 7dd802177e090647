/*
 * Uploads a document to a WebDAV folder under a name found free there, and asks a server for the
 * state of a file it holds. For an upload, HEAD requests look for the name, a PUT sends the file,
 * a 409 leads to the folders being made and one more PUT, and a last HEAD compares the size. Each
 * request runs on a `Curl` of its own, so no option of one method carries over to the next. For
 * the state, one HEAD collects the reply's header lines, which are then read for an entity tag and
 * a SHA-256 checksum.
 */
#include "download/handoff_kinds.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "support/encoding.h"
#include "support/fs_util.h"
#include "support/platform/files.h"

namespace pellora::handoff_detail {

namespace {

std::string url_join(std::string base, const std::string& name, CURL* h) {
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    char* escaped = curl_easy_escape(h, name.c_str(), static_cast<int>(name.size()));
    base += escaped;
    curl_free(escaped);
    return base;
}

// What a WebDAV request sends: nothing, or an open file's body (a PUT).
struct DavBody {
    // Borrowed: the code that opened the file closes it after the request.
    std::FILE* file = nullptr;
    std::uintmax_t size = 0;
};

// One WebDAV request; the status, or 0 with `error` set. `length` gets the length the server
// announces.
long dav_request(const HandoffAction& a, const HandoffContext& ctx, const std::string& password,
                 const char* method, const std::string& url, Said& error,
                 curl_off_t* length = nullptr, DavBody upload = {}) {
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
    // CURLOPT_UPLOAD makes libcurl send a PUT, so `method` is not used on this branch; the size
    // lets it announce the length in advance.
    if (upload.file != nullptr) {
        curl_easy_setopt(c.h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c.h, CURLOPT_READDATA, upload.file);
        curl_easy_setopt(c.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size));
    } else {
        curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, method);
        // With the method's name alone libcurl would wait for the body that the announced length
        // promises, and a HEAD reply has none.
        if (std::string(method) == "HEAD") {
            curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
        }
    }
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode rc = static_cast<CURLcode>(c.http.perform());
    if (rc != CURLE_OK) {
        error = curl_failure(rc, error_buffer);
        return 0;
    }
    // Any HTTP status counts as an answer here, even 404 or 500; judging it is left to the caller.
    long status = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
    if (length != nullptr) {
        curl_easy_getinfo(c.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, length);
    }
    return status;
}

// A free name on the server for `file`, numbered as in the download folder so that nothing
// there is replaced: its URL, or why none was found.
std::optional<Said> free_server_name(const HandoffAction& a, const HandoffContext& ctx,
                                     const std::string& password, const fs::path& file,
                                     std::string& url) {
    // This handle only serves the escaping; `dav_request` makes its own for each HEAD.
    Curl names;
    const std::string stem = path_to_utf8(file.stem());
    const std::string ext = path_to_utf8(file.extension());
    Said error;
    for (int n = 0;; ++n) {
        // "scan.pdf" is tried first, then "scan (1).pdf", "scan (2).pdf" and so on, up to 999.
        const std::string name =
            n == 0 ? path_to_utf8(file.filename()) : stem + " (" + std::to_string(n) + ")" + ext;
        url = url_join(a.url, name, names.h);
        const long status = dav_request(a, ctx, password, "HEAD", url, error);
        if (status == 0) {
            return error;
        }
        if (status == 401 || status == 403) {
            return said("the server refused the user name or password (HTTP {})", status);
        }
        // 404 means the name is free. 409 points to a missing parent folder, where nothing can
        // hold the name either; `run_webdav` makes the folders when the PUT meets the same answer.
        if (status == 404 || status == 409) {
            return std::nullopt;
        }
        // An error on the very first name is taken as the server's answer to the address itself
        // and ends the search. A 2xx status means the name is taken, and the next number is tried.
        if (status >= 300 && n == 0) {
            return said("the server answered HTTP {}", status);
        }
        if (n >= 999) {
            return said("no free name on the server");
        }
    }
}

// Each level of the action's URL path made as a folder; why one could not be.
std::optional<Said> make_server_folders(const HandoffAction& a, const HandoffContext& ctx,
                                        const std::string& password) {
    const std::size_t path_start = a.url.find('/', a.url.find("://") + 3);
    std::string prefix =
        path_start == std::string::npos ? a.url + "/" : a.url.substr(0, path_start + 1);
    std::string rest = path_start == std::string::npos ? "" : a.url.substr(path_start + 1);
    Said error;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        prefix += rest.substr(0, slash) + "/";
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // An empty level, as in "a//b", stays in the prefix to match the configured URL but gets
        // no request.
        if (prefix.back() == '/' && prefix.size() > 1 && prefix[prefix.size() - 2] == '/') {
            continue;
        }
        const long made = dav_request(a, ctx, password, "MKCOL", prefix, error);
        if (made == 0) {
            return error;
        }
        // 201 is a folder just made. 405 is the WebDAV answer for one that exists already, and 301
        // is accepted in the same way, so levels already there do not stop the walk.
        if (made != 201 && made != 405 && made != 301) {
            return said("could not make the folder {} (HTTP {})", prefix, made);
        }
    }
    return std::nullopt;
}

// One PUT of the file to `url`: the server's status, or 0 with `error` set.
long put_file(const HandoffAction& a, const HandoffContext& ctx, const std::string& password,
              const HandoffDocument& doc, std::uintmax_t size, const std::string& url,
              Said& error) {
    // Opened anew for each attempt, so that a second PUT sends the file from its first byte.
    std::FILE* in = open_for_reading(utf8_to_path(doc.path));
    if (in == nullptr) {
        error = said("cannot read {}", doc.path);
        return 0;
    }
    const long status = dav_request(a, ctx, password, "PUT", url, error, nullptr, {in, size});
    std::fclose(in);
    return status;
}

}  // namespace

HandoffResult run_webdav(HandoffResult r, const HandoffAction& a, const HandoffDocument& doc,
                         const HandoffContext& ctx) {
    Said problem;
    const std::optional<std::string> password = read_secret(a, ctx, problem);
    if (!password) {
        return failed(r, problem);
    }
    const fs::path file = utf8_to_path(doc.path);
    std::error_code ec;
    // Taken once, before the upload: it is both the length announced for the PUT and the one the
    // check at the end expects.
    const auto size = fs::file_size(file, ec);
    if (ec) {
        return failed(r, said("cannot read {}: {}", doc.path, ec.message()));
    }
    std::string url;
    if (const std::optional<Said> no_name = free_server_name(a, ctx, *password, file, url)) {
        return failed(r, *no_name);
    }
    Said error;
    bool folders_made = false;
    // The second round is only for a PUT repeated after the folders were made; the other outcomes
    // return in the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const long status = put_file(a, ctx, *password, doc, size, url, error);
        if (status == 0) {
            return failed(r, error);
        }
        if (status == 409 && !folders_made) {
            // The folder is missing: each level of the URL's path is made, then once more.
            folders_made = true;
            if (const std::optional<Said> not_made = make_server_folders(a, ctx, *password)) {
                return failed(r, *not_made);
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
        // `length` is -1 when the server announces none, so a server that leaves it out makes the
        // upload count as failed.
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

}  // namespace pellora::handoff_detail

namespace pellora {

namespace {

std::string header_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string header_trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

bool is_sha256_digits(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string digest_hex(const std::vector<unsigned char>& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The SHA-256 in a digest header's list ("sha-256=BASE64", or "sha-256=:BASE64:" of the
// structured form), as hex; empty when the list has none.
std::string sha256_of_digest_list(const std::string& value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::string item = header_trimmed(
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The first '=' ends the algorithm's name; later ones are Base64 padding and stay in the
        // value.
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos &&
            header_lower(header_trimmed(item.substr(0, eq))) == "sha-256") {
            std::string encoded = header_trimmed(item.substr(eq + 1));
            if (encoded.size() >= 2 && encoded.front() == ':' && encoded.back() == ':') {
                encoded = encoded.substr(1, encoded.size() - 2);
            }
            // A SHA-256 is 32 bytes long; an item that does not decode to that is passed over and
            // the search goes on.
            if (const auto bytes = base64_decode(encoded); bytes && bytes->size() == 32) {
                return digest_hex(*bytes);
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return "";
}

size_t keep_header(char* data, size_t size, size_t n, void* out) {
    auto* lines = static_cast<std::vector<std::string>*>(out);
    // Lines past the first 200 are dropped, yet the full count is returned, because a smaller one
    // would end the transfer with an error.
    if (lines->size() < 200) {
        lines->emplace_back(data, size * n);
    }
    return size * n;
}

}  // namespace

// Changes only the tag and the checksum in `state`. Where several headers of one reply carry a
// usable SHA-256 the last one stays, and a header without one leaves an earlier find alone.
void read_remote_file_headers(const std::vector<std::string>& lines, RemoteFileState& state) {
    for (const std::string& line : lines) {
        if (line.starts_with("HTTP/")) {
            // A reply after a redirect or a 100 starts again.
            state.etag.clear();
            state.sha256.clear();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = header_lower(header_trimmed(line.substr(0, colon)));
        const std::string value = header_trimmed(line.substr(colon + 1));
        std::string found;
        if (name == "etag") {
            // W/"5f3" and "5f3" both become 5f3: the weak mark goes first, since the quotes are
            // outermost only after that.
            std::string tag = value;
            if (tag.starts_with("W/")) {
                tag = tag.substr(2);
            }
            if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') {
                tag = tag.substr(1, tag.size() - 2);
            }
            state.etag = tag;
        } else if (name == "digest" || name == "repr-digest" || name == "content-digest") {
            found = sha256_of_digest_list(value);
        } else if (name == "oc-checksum") {
            // ownCloud and Nextcloud: "SHA1:hex MD5:hex" or "SHA256:hex".
            std::size_t start = 0;
            const std::string list = header_lower(value);
            while (found.empty() && start < list.size()) {
                // At the last item `end` is npos and the count below exceeds what is left, which
                // substr cuts to the end of the list.
                std::size_t end = list.find_first_of(" ,", start);
                const std::string item = list.substr(start, end - start);
                if (item.starts_with("sha256:") && is_sha256_digits(item.substr(7))) {
                    found = item.substr(7);
                }
                start = end == std::string::npos ? list.size() : end + 1;
            }
        }
        if (!found.empty()) {
            state.sha256 = found;
        }
    }
}

// `error` is set only when the secret, the set-up or the transfer failed; an HTTP answer such as
// 404 is told by `status` instead.
RemoteFileState webdav_file_state(const HandoffAction& action, const std::string& url,
                                  const HandoffContext& context) {
    using namespace handoff_detail;
    RemoteFileState state;
    Said problem;
    const std::optional<std::string> password = read_secret(action, context, problem);
    if (!password) {
        state.error = problem.english;
        return state;
    }
    Curl c;
    if (std::string error = prepare(c, action, context); !error.empty()) {
        state.error = error;
        return state;
    }
    std::vector<std::string> headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.h, CURLOPT_USERNAME, action.username.c_str());
    curl_easy_setopt(c.h, CURLOPT_PASSWORD, password->c_str());
    curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    // Nextcloud and ownCloud say a file's checksum only when asked.
    c.headers = curl_slist_append(c.headers, "Want-Repr-Digest: sha-256=10");
    // The wish is sent in both its newer and its older form, and `read_remote_file_headers` knows
    // the reply headers of both.
    c.headers = curl_slist_append(c.headers, "Want-Digest: sha-256");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, &keep_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode rc = static_cast<CURLcode>(c.http.perform());
    if (rc != CURLE_OK) {
        state.error = curl_failure(rc, error_buffer).english;
        return state;
    }
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &state.status);
    curl_off_t length = -1;
    curl_easy_getinfo(c.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 when no length was announced, and `size` then keeps its initial value.
    if (length >= 0) {
        state.size = static_cast<std::int64_t>(length);
    }
    read_remote_file_headers(headers, state);
    return state;
}

}  // namespace pellora
