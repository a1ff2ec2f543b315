// What both fuzz targets share: reading the input as a device description, and what counts as
// a finding.
//
// A description is either read or refused with a KOVA_DEVICE_ERROR that names the source and a
// JSON path ("fuzz.json: /modules/0/view: ..."). Anything else leaving the reader (another
// exception, a failed assertion or fatal exit of the reporting library) is a finding: it is
// printed and the process aborts, which makes libFuzzer keep the input.
#pragma once

#include "devices/json/kova_device_json.h"
#include "kova_report/kova_report.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

namespace kova_fuzz {

inline const char* const SOURCE = "fuzz.json";

[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "kova fuzz finding: %s\n", what.c_str());
    std::abort();
}

// The reporting library's failures abort with their description (the default handler would
// exit with status 3, which libFuzzer does not keep as a crash).
[[noreturn]] inline void aborting_failure_handler(const KOVA_REPORT_FAILURE& f) {
    finding(f.describe());
}

// The device the input describes, or nothing when the reader refused it properly.
inline std::optional<KOVA_DEVICE> read_device(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        return kova_read_device_text(text, SOURCE);
    } catch (const KOVA_DEVICE_ERROR& e) {
        const std::string message = e.what();
        const std::string prefix = std::string(SOURCE) + ": /";
        if (message.compare(0, prefix.size(), prefix) != 0 ||
            message.find(": ", prefix.size()) == std::string::npos)
            finding("device error without source and JSON path: " + message);
        return std::nullopt;
    } catch (const std::exception& e) {
        finding(std::string("reader threw a ") + typeid(e).name() + ": " + e.what());
    }
}

} // namespace kova_fuzz
