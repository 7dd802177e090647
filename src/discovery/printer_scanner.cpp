#include "discovery/printer_scanner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "discovery/snmp_utils.h"
#include "net/http_client.h"
#include "support/background_threads.h"
#include "support/logging_config.h"
#include "support/platform/threads.h"
#include "support/stop_token.h"

namespace pellora {

namespace {

Logger scanner_logger() {
    return get_logger("printer_scanner");
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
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

void PrinterScanner::add_found(std::size_t index, PrinterRecord record,
                               const PrinterFound& on_found) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < found_printers_.size(); ++i) {
        if (found_printers_[i].ip != record.ip) {
            continue;
        }
        if (found_indexes_[i] < index) {
            return;
        }
        found_printers_.erase(found_printers_.begin() + static_cast<std::ptrdiff_t>(i));
        found_indexes_.erase(found_indexes_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    scanner_logger()->debug("Found valid printer: {} at {}", record.name, record.ip);
    const auto at = std::upper_bound(found_indexes_.begin(), found_indexes_.end(), index);
    const auto offset = at - found_indexes_.begin();
    found_indexes_.insert(at, index);
    found_printers_.insert(found_printers_.begin() + offset, std::move(record));
    // Under the lock: the calls come in the order the list grew.
    if (on_found) {
        on_found(found_printers_);
    }
}

bool PrinterScanner::validate(const std::string& ip) const {
    // Only characters of a host or address reach the URL, so the candidate cannot add a path,
    // credentials or a second host of its own.
    if (ip.empty() || ip.find_first_not_of("0123456789abcdefABCDEF.:-") != std::string::npos) {
        return false;
    }
    std::optional<HttpClient> http;
    try {
        http.emplace();
    } catch (const std::exception&) {
        return false;
    }
    const std::string url =
        "https://" + url_host(ip) + ":" + std::to_string(validation_port) + validation_path;
    const long limit = std::max(1L, static_cast<long>(timeout));
    CURL* c = http->handle();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Printers carry self-signed certificates; the probe sends nothing secret.
    http->check_peer([](x509_st*) { return true; });
    // No byte for `limit` seconds ends the probe: the time limit of each read.
    http->set_time_limits(std::chrono::seconds(limit), std::chrono::seconds(limit));
    http->stop_on();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
    if (http->perform() != CURLE_OK) {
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

std::vector<PrinterRecord> PrinterScanner::scan(const PrinterFound& on_found) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        found_printers_.clear();
        found_indexes_.clear();
    }
    scanner_logger()->debug("Scanning using UDP socket mDNS...");
    // The mDNS stage keeps its own fixed times; the scanner's timeout is handed over as is.
    const std::vector<PrinterCandidate> candidates =
        discover ? discover() : scan_for_printers(timeout);
    ensure_curl_global_init();  // before the helpers make their probes' handles
    // Each helper takes the next candidate until none is left; they stop with this thread.
    std::atomic<std::size_t> next{0};
    const StopTokenPtr stop = stop_token_of_this_thread();
    auto probe_candidates = [&] {
        const StopScope scope(stop);
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
            if (stop_requested_on_this_thread()) {
                break;
            }
            const PrinterCandidate& candidate = candidates[i];
            if (!validate(candidate.ip)) {
                continue;
            }
            add_found(i,
                      PrinterRecord{candidate.name, candidate.ip, candidate.hostname,
                                    read_location(candidate.ip)},
                      on_found);
        }
    };
    const std::size_t helpers =
        std::min(candidates.size(), static_cast<std::size_t>(std::max(parallel_probes, 1)));
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < helpers; ++i) {
        threads.emplace_back([&] {
            name_this_thread("printer probe");
            probe_candidates();
        });
    }
    probe_candidates();
    for (std::thread& t : threads) {
        t.join();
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

std::vector<PrinterRecord> run_printer_search(const PrinterFound& on_found) {
    PrinterScanner scanner(5.0);
    return scanner.scan(on_found);
}

void start_printer_search(std::shared_ptr<UiDispatcher> dispatcher, StopTokenPtr stop,
                          PrinterSearch search,
                          std::function<void(std::vector<PrinterRecord>)> on_found,
                          std::function<void(std::vector<PrinterRecord>)> on_result) {
    background_threads().start([dispatcher = std::move(dispatcher), stop = std::move(stop),
                                search = std::move(search), on_found = std::move(on_found),
                                on_result = std::move(on_result)] {
        std::vector<PrinterRecord> printers;
        try {
            const StopScope scope(stop);
            printers = search([&](const std::vector<PrinterRecord>& so_far) {
                if (on_found) {
                    dispatcher->post([on_found, so_far] { on_found(so_far); });
                }
            });
        } catch (const std::exception& e) {
            scanner_logger()->error("Printer scan failed: {}", e.what());
            printers.clear();
        }
        dispatcher->post([on_result, printers = std::move(printers)] { on_result(printers); });
    });
}

}  // namespace pellora
