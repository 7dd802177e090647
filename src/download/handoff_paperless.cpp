/*
 * Sends one document to a Paperless server as a multipart form POST and reports how that went. The
 * secret is read first, then the shared upload set-up is applied, then the form is built and sent
 * and the reply judged; each failure on the way returns at once with its own text. On success the
 * incoming result keeps its outcome and gains the task's id in `detail` and a line of text.
 */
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

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "support/fs_util.h"
#include "support/platform/files.h"

namespace pellora::handoff_detail {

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
    // A part fed by callbacks has no file name of its own, so it is set here from the last
    // component of the path.
    curl_mime_filename(part, path_to_utf8(utf8_to_path(doc.path).filename()).c_str());
    if (!a.title.empty()) {
        part = curl_mime_addpart(form);
        curl_mime_name(part, "title");
        const std::string title =
            paperless_title(fill_handoff_fields(a.title, doc, "", FieldUse::text));
        // libcurl copies the text, so `title` may go out of scope before the transfer runs.
        curl_mime_data(part, title.c_str(), CURL_ZERO_TERMINATED);
    }
    // One part for each tag, under the same field name: tags 3 and 7 give two `tags` parts.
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
        // The result is a one-line text, so at most 200 bytes of the reply are quoted and line
        // feeds become spaces.
        std::replace(answer.begin(), answer.end(), '\n', ' ');
        return failed(r, answer.empty() ? said("the server answered HTTP {}", status)
                                        : said("the server answered HTTP {}: {}", status, answer));
    }
    // The answer is the consumption task's id as a JSON string.
    try {
        // The upload has succeeded by now, so an odd reply does not fail it: "ab-1" in quotes
        // gives ab-1, another JSON value its own text, and anything else its first 100 bytes.
        const auto id = nlohmann::json::parse(body);
        r.detail = id.is_string() ? id.get<std::string>() : id.dump();
    } catch (const std::exception&) {
        r.detail = body.substr(0, 100);
    }
    say(r, said("uploaded to {}, task {}", a.url, r.detail));
    return r;
}

}  // namespace pellora::handoff_detail
