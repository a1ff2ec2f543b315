// JSON device-description reader (format: docs/device-format.md).
//
// The reader drives the device builder; every problem is reported as a KOVA_DEVICE_ERROR whose
// text names the file, the JSON path (for example /modules/3/ports/1/direction) and what is
// wrong. Nothing is returned on error.
#pragma once

#include "devices/kova_device_builder.h"

#include <nlohmann/json_fwd.hpp>
#include <string>

// The format version this reader understands.
constexpr int KOVA_DEVICE_FORMAT_VERSION = 1;

// Reads a device description from a file.
KOVA_DEVICE kova_read_device_file(const std::string& path);
// Reads a device description from JSON text; `source` names it in error messages. Duplicate
// keys in an object are an error.
KOVA_DEVICE kova_read_device_text(const std::string& text, const std::string& source = "<text>");
// Reads a device description from a parsed JSON document.
KOVA_DEVICE kova_read_device_json(const nlohmann::json& document,
                                  const std::string& source = "<json>");
