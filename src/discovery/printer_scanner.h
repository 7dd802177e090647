#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/mdns_utils.h"
#include "support/stop_token.h"
#include "support/ui_dispatcher.h"

namespace pellora {

// One compatible printer found by a search.
struct PrinterRecord {
    std::string name;
    std::string ip;
    std::string hostname;  // may be empty
    std::string location;  // may be empty
};

// Told, as each printer is validated, of the printers found so far, in the search's order (the
// order of the candidates). Called from the search's threads, one call at a time.
using PrinterFound = std::function<void(const std::vector<PrinterRecord>& so_far)>;

// Finds compatible printers: mDNS candidates, kept when the scan-box web service answers its
// path with 200, each with a location read over SNMP. Serves one search; blocking, for a
// background thread. Gives up early (with what it has) when the thread's stop scope is stopped.
// Candidates are probed a few at a time, so a search costs about its slowest printer, not the
// sum of them; the result keeps the candidates' order.
class PrinterScanner {
  public:
    static constexpr const char* DEFAULT_VALIDATION_PATH =
        "/hp/device/webservices/ext/svcmgt/com.korvan.ovl.qtascanbox/webservicetask";
    // Tried in this order; the first non-empty value is the location. The first is an object of
    // HP's enterprise tree that printers fill with the location set on the device.
    static const std::vector<std::string>& location_oids();

    explicit PrinterScanner(double timeout = 5.0,
                            std::string validation_path = DEFAULT_VALIDATION_PATH);

    std::vector<PrinterRecord> scan(const PrinterFound& on_found = {});

    // True when an HTTPS GET of the validation path on `ip` ends with status 200.
    bool validate(const std::string& ip) const;
    // The first non-empty SNMP value of the location objects, else empty.
    std::string read_location(const std::string& ip) const;

    double timeout;
    std::string validation_path;
    // Where the probes go; fixed ports on a real network, other ports in tests.
    std::uint16_t validation_port = 443;
    std::uint16_t snmp_port = 161;
    double snmp_timeout = 2.0;
    // How many candidates are probed and asked at the same time.
    int parallel_probes = 4;
    // The candidate source; mDNS unless a test replaces it.
    std::function<std::vector<PrinterCandidate>()> discover;

    std::vector<PrinterRecord> found_printers() const;

  private:
    // Records the printer of candidate `index`; a printer of the same address from an earlier
    // candidate wins, as if the candidates had been probed one after the other.
    void add_found(std::size_t index, PrinterRecord record, const PrinterFound& on_found);

    mutable std::mutex lock_;
    std::vector<PrinterRecord> found_printers_;
    std::vector<std::size_t> found_indexes_;  // the candidate of each record
};

// The row text of a search result: "{name} ({address})" with the host name after the address
// when it adds something, and " - {location}" when one is known.
std::string printer_row_text(const PrinterRecord& printer);

// A whole search that tells each printer as it is validated; run_printer_search unless a test
// puts in its own.
using PrinterSearch = std::function<std::vector<PrinterRecord>(const PrinterFound& on_found)>;

// A search with a fresh scanner (5 s probe limit), as the search button runs it.
std::vector<PrinterRecord> run_printer_search(const PrinterFound& on_found = {});

// Runs `search` on a background thread under `stop`, hands the printers found so far to
// `on_found` as they come and its result to `on_result`, exactly once, all through
// `dispatcher`. A failure is logged ("Printer scan failed: {e}") and handed over as an empty
// result. The thread is one of the program's background threads, so exit waits for it only
// briefly, and a stopped search ends within a receive wait.
void start_printer_search(std::shared_ptr<UiDispatcher> dispatcher, StopTokenPtr stop,
                          PrinterSearch search,
                          std::function<void(std::vector<PrinterRecord>)> on_found,
                          std::function<void(std::vector<PrinterRecord>)> on_result);

}  // namespace pellora
