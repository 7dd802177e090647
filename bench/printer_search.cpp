// Time of a printer search: the mDNS stage alone and the whole scanner (probe and SNMP of each
// candidate), against the stated cost of about 1.5 s (at most 2 s) per local IPv4 address.
// Run it as is for a network without printers, or inside the test network of
// tests/e2e/discovery_netns.sh for one validated candidate:
//   tests/e2e/discovery_netns.sh tools/device-sim/pellora-device-sim --
//   build/bin/bench_printer_search
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "discovery/printer_scanner.h"

namespace {

template <class F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    using namespace pellora;
    constexpr int RUNS = 3;
    const std::size_t addresses = get_network_interfaces().size();
    const double reference = 1.5 * static_cast<double>(addresses);

    std::vector<double> mdns, whole;
    std::size_t candidates = 0, found = 0;
    for (int i = 0; i < RUNS; ++i) {
        mdns.push_back(seconds_of([&] { candidates = scan_for_printers().size(); }));
        whole.push_back(seconds_of([&] {
            PrinterScanner scanner(5.0);
            found = scanner.scan().size();
        }));
    }
    const double m = bench::median(mdns), w = bench::median(whole);
    std::printf("local IPv4 addresses searched: %zu; reference 1.5 s each = %.2f s\n", addresses,
                reference);
    std::printf("mDNS stage:     median %.2f s of %d runs, %zu candidates; ratio %.2f\n", m, RUNS,
                candidates, m / reference);
    std::printf("whole scanner:  median %.2f s of %d runs, %zu printers; ratio %.2f\n", w, RUNS,
                found, w / reference);
    std::printf("probe and SNMP: %.2f s beyond the mDNS stage\n", w - m);
    return 0;
}
