// JSON device-description reader (format: docs/device-format.md).
//
// The reader drives the device builder; every problem is reported as a KOVA_DEVICE_ERROR whose
// text names the file, the JSON path (for example /modules/3/ports/1/direction) and what is
// wrong. Nothing is returned on error.
#pragma once

#include "devices/kova_device_builder.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

// The format version this reader understands.
constexpr int KOVA_DEVICE_FORMAT_VERSION = 1;

// The largest description a reader takes by default: 4 GiB.
constexpr uint64_t KOVA_DEFAULT_MAX_DEVICE_BYTES = uint64_t(4) << 30;

struct KOVA_DEVICE_READ_OPTIONS {
    // A larger file, or more bytes on standard input, is refused before it is parsed.
    uint64_t max_bytes = KOVA_DEFAULT_MAX_DEVICE_BYTES;
    // The device builder's instance limit (KOVA_DEVICE_BUILDER::set_max_instances).
    uint64_t max_instances = KOVA_DEVICE_BUILDER::DEFAULT_MAX_INSTANCES;
};

// Reads a device description from a file; "-" reads standard input. Anything but a regular file
// (a directory, a device, a pipe) is refused, except standard input, which is read in pieces up
// to the byte limit whatever it is.
KOVA_DEVICE kova_read_device_file(const std::string& path,
                                  const KOVA_DEVICE_READ_OPTIONS& options = {});
// Reads a device description from JSON text; `source` names it in error messages. Duplicate
// keys in an object are an error.
KOVA_DEVICE kova_read_device_text(const std::string& text, const std::string& source = "<text>",
                                  const KOVA_DEVICE_READ_OPTIONS& options = {});
// Reads a device description from a parsed JSON document.
KOVA_DEVICE kova_read_device_json(const nlohmann::json& document,
                                  const std::string& source = "<json>",
                                  const KOVA_DEVICE_READ_OPTIONS& options = {});
