// The text layer of the JSON device reader: the text of a description, read from a file or
// standard input within a byte limit, and its strict parse into a document, which refuses what
// nlohmann's own DOM parser lets through (a key given twice in one object, of which it keeps
// the last; nesting far deeper than any description) and names the JSON path where parsing
// stopped. The semantic reader (kova_device_json.cpp) walks the document it gives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace KOVA_DEVICE_JSON {

// A key as a JSON-pointer token in an error message: "~" and "/" escaped as the pointer syntax
// has it, control characters escaped and a long key shortened (kova_shown_name).
std::string pointer_token(const std::string& key);
// A string as a JSON string literal in an error message, control characters escaped; a long one
// is cut after KOVA_SHOWN_NAME_MAX bytes and followed by "..." and its length.
std::string quote_string(const std::string& s);

// The document of `text`; a syntax error, a duplicate key or nesting beyond 64 levels throws
// KOVA_DEVICE_ERROR "<source>: <JSON path reached>: <what>".
nlohmann::json parse_strict(const std::string& text, const std::string& source);

// The name a description is known by in messages: the path, "<stdin>" for "-".
std::string source_name(const std::string& path);
// The whole text of the description at `path` ("-": standard input, read in pieces whatever it
// is); anything but a regular file is refused, and so is more than `max_bytes` bytes, before or
// while it is read. Throws KOVA_DEVICE_ERROR naming the file.
std::string read_description(const std::string& path, uint64_t max_bytes);

} // namespace KOVA_DEVICE_JSON
