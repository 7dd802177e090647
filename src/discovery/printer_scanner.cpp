#include "discovery/printer_scanner.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "discovery/snmp_utils.h"
#include "support/background_threads.h"
#include "support/logging_config.h"
#include "support/stop_token.h"

namespace pellora {

namespace {

Logger scanner_logger() {
    return get_logger("printer_scanner");
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

int abort_when_stopped(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stop_requested_on_this_thread() ? 1 : 0;
}

// IPv6 literals need brackets in a URL; mDNS gives IPv4 only, but the address is outside input.
std::string url_host(const std::string& ip) {
    return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// What an agent answers for an object it does not have: SNMPv1's noSuchName comes back with the
// request's NULL value, SNMPv2c's noSuchObject, noSuchInstance and endOfMibView as their tags.
// None of them is a location, so the next object is asked instead.
bool is_missing_object_value(std::string_view value) {
    return value == "None" || value == "Type(0x80)" || value == "Type(0x81)" ||
           value == "Type(0x82)";
}

}  // namespace

const std::vector<std::string>& PrinterScanner::location_oids() {
    static const std::vector<std::string> oids = {".1.3.6.1.4.1.11.2.3.9.4.2.1.1.3.11.0",
                                                  "sysLocation", "sysName", "sysDescr"};
    return oids;
}

PrinterScanner::PrinterScanner(double timeout_seconds, std::string path)
    : timeout(timeout_seconds), validation_path(std::move(path)) {}

std::vector<PrinterRecord> PrinterScanner::found_printers() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return found_printers_;
}

void PrinterScanner::add_found(PrinterRecord record) {
    const std::lock_guard<std::mutex> guard(lock_);
    const bool known = std::any_of(found_printers_.begin(), found_printers_.end(),
                                   [&](const PrinterRecord& r) { return r.ip == record.ip; });
    if (!known) {
        scanner_logger()->debug("Found valid printer: {} at {}", record.name, record.ip);
        found_printers_.push_back(std::move(record));
    }
}

bool PrinterScanner::validate(const std::string& ip) const {
    // Only characters of a host or address reach the URL, so the candidate cannot add a path,
    // credentials or a second host of its own.
    if (ip.empty() || ip.find_first_not_of("0123456789abcdefABCDEF.:-") != std::string::npos) {
        return false;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        return false;
    }
    const std::string url =
        "https://" + url_host(ip) + ":" + std::to_string(validation_port) + validation_path;
    const long limit = std::max(1L, static_cast<long>(timeout));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Printers carry self-signed certificates; the probe sends nothing secret.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
    // No byte for `limit` seconds ends the probe: the time limit of each read.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_when_stopped);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (curl_easy_perform(c) != CURLE_OK) {
        return false;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
}

std::string PrinterScanner::read_location(const std::string& ip) const {
    for (const std::string& oid : location_oids()) {
        if (stop_requested_on_this_thread()) {
            break;
        }
        std::optional<std::string> value = snmp_get(ip, oid, "public", snmp_port, snmp_timeout);
        if (value && !value->empty() && !is_missing_object_value(*value)) {
            return *value;
        }
    }
    return {};
}

std::vector<PrinterRecord> PrinterScanner::scan() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        found_printers_.clear();
    }
    scanner_logger()->debug("Scanning using UDP socket mDNS...");
    // The mDNS stage keeps its own fixed times; the scanner's timeout is handed over as is.
    const std::vector<PrinterCandidate> candidates =
        discover ? discover() : scan_for_printers(timeout);
    for (const PrinterCandidate& candidate : candidates) {
        if (stop_requested_on_this_thread()) {
            break;
        }
        if (!validate(candidate.ip)) {
            continue;
        }
        add_found(PrinterRecord{candidate.name, candidate.ip, candidate.hostname,
                                read_location(candidate.ip)});
    }
    return found_printers();
}

std::string printer_row_text(const PrinterRecord& printer) {
    std::string address = printer.ip;
    if (!printer.hostname.empty() && printer.hostname != printer.ip) {
        address += ", " + printer.hostname;
    }
    std::string text = printer.name + " (" + address + ")";
    if (!printer.location.empty()) {
        text += " - " + printer.location;
    }
    return text;
}

std::vector<PrinterRecord> run_printer_search() {
    PrinterScanner scanner(5.0);
    return scanner.scan();
}

void start_printer_search(std::shared_ptr<UiDispatcher> dispatcher, StopTokenPtr stop,
                          PrinterSearch search,
                          std::function<void(std::vector<PrinterRecord>)> on_result) {
    background_threads().start([dispatcher = std::move(dispatcher), stop = std::move(stop),
                                search = std::move(search), on_result = std::move(on_result)] {
        std::vector<PrinterRecord> printers;
        try {
            const StopScope scope(stop);
            printers = search();
        } catch (const std::exception& e) {
            scanner_logger()->error("Printer scan failed: {}", e.what());
            printers.clear();
        }
        dispatcher->post([on_result, printers = std::move(printers)] { on_result(printers); });
    });
}

}  // namespace pellora
