// The text layer of the JSON device reader: reading a description within its byte limit and
// the strict parse (see kova_device_json_dom.h).
#include "kova_device_json_dom.h"

#include "devices/kova_device_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KOVA_DEVICE_JSON {

std::string pointer_token(const std::string& key) {
    std::string s;
    for (char c : kova_shown_name(key)) {
        if (c == '~')
            s += "~0";
        else if (c == '/')
            s += "~1";
        else
            s += c;
    }
    return s;
}

std::string quote_string(const std::string& s) {
    size_t keep = s.size();
    if (keep > KOVA_SHOWN_NAME_MAX) {
        keep = KOVA_SHOWN_NAME_MAX;
        while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80)
            --keep;
    }
    std::string q = nlohmann::json(s.substr(0, keep))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (keep < s.size())
        q.insert(q.size() - 1, "...").append(" (" + std::to_string(s.size()) + " bytes)");
    return q;
}

namespace {

using JSON = nlohmann::json;

// A message of the JSON parser, which may quote a long piece of the input, cut to a readable
// length.
std::string capped(std::string text) {
    constexpr size_t MAX = 240;
    if (text.size() > MAX) {
        size_t keep = MAX;
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
        text = text.substr(0, keep) + "...";
    }
    return text;
}

// ---------------------------------------------------------------------------------------
// Parsing: a DOM builder on the SAX interface that rejects duplicate keys (the DOM parser
// silently keeps the last one) and knows the JSON path where parsing stopped.

class STRICT_DOM_BUILDER {
  public:
    // A description nests a handful of levels; far deeper input is refused, not built.
    static constexpr size_t MAX_DEPTH = 64;

    explicit STRICT_DOM_BUILDER(JSON& root) : m_root(root) {}

    bool null() { return scalar(JSON(nullptr)); }
    bool boolean(bool v) { return scalar(JSON(v)); }
    bool number_integer(JSON::number_integer_t v) { return scalar(JSON(v)); }
    bool number_unsigned(JSON::number_unsigned_t v) { return scalar(JSON(v)); }
    bool number_float(JSON::number_float_t v, const JSON::string_t&) { return scalar(JSON(v)); }
    bool string(JSON::string_t& v) { return scalar(JSON(std::move(v))); }
    bool binary(JSON::binary_t& v) { return scalar(JSON::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(JSON::object(), false); }
    bool start_array(std::size_t) { return open(JSON::array(), true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(JSON::string_t& k) {
        FRAME& f = m_stack.back();
        f.key = k;
        f.has_key = true;
        if (!f.keys.insert(k).second) {
            m_error_at = path();
            m_error = "duplicate key " + quote_string(k);
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const JSON::exception& ex) {
        m_error_at = path();
        m_error = ex.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 7: ..."
        if (!m_error.empty() && m_error[0] == '[') {
            size_t end = m_error.find("] ");
            if (end != std::string::npos)
                m_error.erase(0, end + 2);
        }
        m_error = capped(m_error);
        return false;
    }

    const std::string& error() const { return m_error; }
    const std::string& error_at() const { return m_error_at; }

  private:
    struct FRAME {
        JSON* value;
        bool is_array;
        size_t next = 0; // array: index of the element being read
        bool has_key = false;
        std::string key; // object: the key being read
        std::unordered_set<std::string> keys;
    };

    JSON* place(JSON&& v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        FRAME& f = m_stack.back();
        if (f.is_array) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        JSON& slot = (*f.value)[f.key];
        slot = std::move(v);
        return &slot;
    }
    bool scalar(JSON&& v) {
        place(std::move(v));
        if (!m_stack.empty() && m_stack.back().is_array)
            ++m_stack.back().next;
        return true;
    }
    bool open(JSON&& v, bool is_array) {
        if (m_stack.size() >= MAX_DEPTH) {
            m_error_at = path();
            m_error = "values are nested more than " + std::to_string(MAX_DEPTH) + " levels deep";
            return false;
        }
        // Containers are filled in place: a parent never changes while its child is open.
        JSON* p = place(std::move(v));
        m_stack.push_back({p, is_array, 0, false, {}, {}});
        return true;
    }
    bool close() {
        m_stack.pop_back();
        if (!m_stack.empty() && m_stack.back().is_array)
            ++m_stack.back().next;
        return true;
    }
    std::string path() const {
        std::string s;
        for (const FRAME& f : m_stack) {
            if (f.is_array)
                s.append(1, '/').append(std::to_string(f.next));
            else if (f.has_key)
                s.append(1, '/').append(pointer_token(f.key));
        }
        return s;
    }

    JSON& m_root;
    std::vector<FRAME> m_stack;
    std::string m_error, m_error_at;
};

// What a file that is not a regular file is, for the message that refuses it.
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Closes a descriptor it owns when it goes.
struct FD {
    int fd;
    bool owned;
    ~FD() {
        if (owned && fd >= 0)
            ::close(fd);
    }
};

// Reads everything from fd, a piece at a time, refusing more than `max` bytes whatever kind of
// file it is and however it grows while it is read.
std::string read_all(int fd, const std::string& name, uint64_t max, uint64_t expected) {
    std::string text;
    text.reserve(static_cast<size_t>(std::min<uint64_t>(expected, max)));
    constexpr size_t PIECE = size_t(1) << 20;
    std::vector<char> buffer(PIECE);
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KOVA_DEVICE_ERROR(
                name + ": cannot read the device description: " + std::strerror(errno));
        }
        if (n == 0)
            return text;
        if (static_cast<uint64_t>(n) > max - text.size())
            throw KOVA_DEVICE_ERROR(name + ": the description is more than the limit of " +
                                    std::to_string(max) + " bytes");
        text.append(buffer.data(), static_cast<size_t>(n));
    }
}

} // namespace

JSON parse_strict(const std::string& text, const std::string& source) {
    JSON document;
    STRICT_DOM_BUILDER sax(document);
    if (!JSON::sax_parse(text, &sax))
        throw KOVA_DEVICE_ERROR(source + ": " + (sax.error_at().empty() ? "/" : sax.error_at()) +
                                ": " + sax.error());
    return document;
}

std::string source_name(const std::string& path) {
    return path == "-" ? "<stdin>" : path;
}

std::string read_description(const std::string& path, uint64_t max_bytes) {
    if (path == "-") // standard input, whatever it is (a pipe, a terminal, a redirected file)
        return read_all(STDIN_FILENO, source_name(path), max_bytes, 0);
    // Opened without waiting for a writer, so that a named pipe is refused, not waited on.
    FD in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), true};
    if (in.fd < 0)
        throw KOVA_DEVICE_ERROR(path +
                                ": cannot open the device description: " + std::strerror(errno));
    struct stat st;
    if (::fstat(in.fd, &st) != 0)
        throw KOVA_DEVICE_ERROR(path +
                                ": cannot read the device description: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw KOVA_DEVICE_ERROR(path + ": is " + file_kind(st.st_mode) +
                                ", not a device description (a regular file, or \"-\" for "
                                "standard input)");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes)
        throw KOVA_DEVICE_ERROR(path + ": the description is " + std::to_string(size) +
                                " bytes, more than the limit of " + std::to_string(max_bytes) +
                                " bytes");
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
    return read_all(in.fd, path, max_bytes, size);
}

} // namespace KOVA_DEVICE_JSON
