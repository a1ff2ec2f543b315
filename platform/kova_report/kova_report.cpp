/*
 * Routes lines of text, each with a severity and perhaps a code, to one process-wide sink, and
 * turns failures into an exception or the end of the run. Text from the per-thread streams or the
 * print functions goes through `emit`, which cuts it into lines, to `deliver`, which gives each
 * line to the thread's hold or else to the observers and then to the current capture or the
 * console. One mutex guards the sink, while holds and failure deferrals are thread-local and must
 * end on their own thread, innermost first. Beside this, it keeps a table of message codes, rule
 * statuses and a profile of named phases, which has its own mutex.
 */
#include "kova_report/kova_report.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace {

// Not recursive, and held while observers, the print hook and the console write run: a callback or
// hook must not take it again, for instance by reporting a line with no hold on its thread.
std::mutex g_sink_mutex;
// Head of the chain of live captures, linked through `m_prev`; null lets lines go on to the
// console.
KOVA_REPORT_CAPTURE* g_capture = nullptr; // guarded by g_sink_mutex
std::atomic<bool> g_debug_enabled{false};
std::atomic<bool> g_quiet_info{false};
std::atomic<KOVA_REPORT::PRINT_HOOK> g_print_hook{nullptr};
// Not null at any time, since `set_failure_handler` turns null into the default; `raise_failure`
// relies on that and calls it unchecked.
std::atomic<KOVA_REPORT::FAILURE_HANDLER> g_handler{&KOVA_REPORT::default_failure_handler};
// Live KOVA_REPORT_THREAD_FAILURE_DEFERRAL objects of this thread.
thread_local unsigned t_failure_deferrals = 0;
// The innermost live KOVA_REPORT_THREAD_LINE_HOLD of this thread.
thread_local KOVA_REPORT_THREAD_LINE_HOLD* t_line_hold = nullptr;
// Live observers, oldest first, and the codes whose lines are not printed; guarded by
// g_sink_mutex.
std::vector<KOVA_REPORT_LINE_OBSERVER*> g_observers;
std::set<std::string> g_suppressed;

// A stream buffer that hands every complete line to the sink.
class LINE_BUF : public std::streambuf {
  public:
    // No put area is ever set, so all characters reach `overflow` or `xsputn`, and `m_line` holds
    // the line begun but not yet ended.
    explicit LINE_BUF(KOVA_REPORT::SEVERITY s) : m_severity(s) {}

  protected:
    // The newline ends the line and is not stored: writing "ab\nc" emits "ab" and leaves "c"
    // waiting for its own newline.
    int_type overflow(int_type ch) override {
        // An end-of-file argument carries no character; the answer must differ from eof, which
        // would mean failure to the stream.
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        if (c == '\n') {
            KOVA_REPORT::detail::emit(m_severity, m_line);
            m_line.clear();
        } else {
            m_line.push_back(c);
        }
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize k = 0; k < n; ++k)
            overflow(traits_type::to_int_type(s[k]));
        return n;
    }
    // A flush does not cut the line, so text without a newline stays in the buffer. `std::endl`
    // still emits, through the newline it writes first.
    int sync() override { return 0; }

  private:
    KOVA_REPORT::SEVERITY m_severity;
    std::string m_line;
};

// The buffers are declared before the streams that point to them, so they are built first and
// destroyed last.
struct THREAD_STREAMS {
    LINE_BUF info_buf{KOVA_REPORT::SEVERITY::INFO};
    LINE_BUF debug_buf{KOVA_REPORT::SEVERITY::DEBUG};
    LINE_BUF warn_buf{KOVA_REPORT::SEVERITY::WARN};
    LINE_BUF err_buf{KOVA_REPORT::SEVERITY::ERR};
    std::ostream info{&info_buf};
    std::ostream debug{&debug_buf};
    std::ostream warn{&warn_buf};
    std::ostream err{&err_buf};
};

// One set per thread keeps half-written lines of different threads apart.
THREAD_STREAMS& streams() {
    thread_local THREAD_STREAMS s;
    return s;
}

struct PROFILE_STATE {
    std::mutex mutex;
    std::vector<KOVA_REPORT_PHASE> phases;
};
// Built on first use, so profilers in static initialisers of other sources find it ready.
PROFILE_STATE& profile_state() {
    static PROFILE_STATE p;
    return p;
}

// The steady clock does not go back when the system time is set; only differences between two
// readings have a meaning.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

namespace KOVA_REPORT {

const char* severity_name(SEVERITY s) {
    switch (s) {
    case SEVERITY::INFO:
        return "info";
    case SEVERITY::DEBUG:
        return "debug";
    case SEVERITY::WARN:
        return "warn";
    case SEVERITY::ERR:
        return "err";
    }
    return "?";
}

namespace detail {

namespace {
// Appends one printf conversion of any length.
template <class T>
void append_printf(std::string& out, const std::string& conversion_spec, T value) {
    // The first call only measures, the second writes. "%5lld" with 42 gives n = 5: the string
    // grows by 6, for the terminator that snprintf adds, and is then cut back by 1.
    int n = std::snprintf(nullptr, 0, conversion_spec.c_str(), value);
    if (n <= 0)
        return;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, conversion_spec.c_str(), value);
    out.resize(at + static_cast<size_t>(n));
}
} // namespace

// Arguments carry their own type, so a conversion that does not match converts the value instead
// of misreading memory. Surplus arguments are ignored and absent ones show as a mark: "%ld/%s"
// with the single argument 7 gives "7/<missing>".
std::string format_printf(const char* fmt, const std::vector<FORMAT_ARG>& args) {
    std::string out;
    size_t next = 0;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        // Collect one conversion: flags, width, precision, length, type.
        std::string conversion_spec = "%";
        const char* q = p + 1;
        // The check of `*q` matters: strchr also finds the terminating zero of its set, so without
        // it the loop would run past the end of the format.
        while (*q && std::strchr("-+ #0", *q))
            conversion_spec.push_back(*q++);
        while (*q && std::isdigit(static_cast<unsigned char>(*q)))
            conversion_spec.push_back(*q++);
        if (*q == '.') {
            conversion_spec.push_back(*q++);
            while (*q && std::isdigit(static_cast<unsigned char>(*q)))
                conversion_spec.push_back(*q++);
        }
        while (*q && std::strchr("hlLqjzt", *q))
            ++q; // lengths are taken from the argument
        char conv = *q;
        // A format that ends inside a conversion has its tail copied as it stands: "50%" gives
        // "50%".
        if (!conv) {
            out.append(p);
            break;
        }
        // Leaves `p` on the conversion letter, which the loop's own increment then steps over,
        // also when the argument is absent.
        p = q;
        if (next >= args.size()) {
            out.append("<missing>");
            continue;
        }
        const FORMAT_ARG& a = args[next++];
        // Numbers are converted to the type wanted; a string or pointer counts as 0.
        auto as_ll = [&]() -> long long {
            if (auto v = std::get_if<long long>(&a))
                return *v;
            if (auto v = std::get_if<unsigned long long>(&a))
                return static_cast<long long>(*v);
            if (auto v = std::get_if<double>(&a))
                return static_cast<long long>(*v);
            return 0;
        };
        auto as_ull = [&]() -> unsigned long long {
            if (auto v = std::get_if<long long>(&a))
                return static_cast<unsigned long long>(*v);
            if (auto v = std::get_if<unsigned long long>(&a))
                return *v;
            if (auto v = std::get_if<double>(&a))
                return static_cast<unsigned long long>(*v);
            return 0;
        };
        auto as_string = [&]() -> std::string {
            if (auto v = std::get_if<std::string>(&a))
                return *v;
            if (auto v = std::get_if<long long>(&a))
                return std::to_string(*v);
            if (auto v = std::get_if<unsigned long long>(&a))
                return std::to_string(*v);
            if (auto v = std::get_if<double>(&a))
                return std::to_string(*v);
            // Only a pointer may be left here; `std::get` throws for any other kind.
            std::ostringstream os;
            os << std::get<const void*>(a);
            return os.str();
        };
        switch (conv) {
        case 'd':
        case 'i':
            // The argument is passed as long long, so "ll" must replace whatever length the format
            // had: "%hd" with 70000 prints 70000, not a value cut to short.
            append_printf(out, conversion_spec + "lld", as_ll());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            // A negative argument wraps at the full width of unsigned long long, so -1 under "%x"
            // prints sixteen f digits even where the caller passed an int.
            append_printf(out, conversion_spec + "ll" + conv, as_ull());
            break;
        case 'c':
            append_printf(out, conversion_spec + "c", static_cast<int>(static_cast<char>(as_ll())));
            break;
        case 'f':
        case 'g':
        case 'e':
        case 'G':
        case 'E': {
            // Arguments that are not doubles go through `as_ll`: the integer 3 under "%f" prints
            // 3.000000.
            double d = std::holds_alternative<double>(a) ? std::get<double>(a)
                                                         : static_cast<double>(as_ll());
            append_printf(out, conversion_spec + conv, d);
            break;
        }
        // Flags and width are not applied here, and an argument that is not a pointer adds
        // nothing.
        case 'p': {
            std::ostringstream os;
            if (auto v = std::get_if<const void*>(&a))
                os << *v;
            out.append(os.str());
            break;
        }
        default: { // 's' and anything unknown
            std::string s = as_string();
            // More than the bare "%" means that flags, width or precision were given, so snprintf
            // must apply them: "%.3s" with "abcdef" gives "abc". That way stops at an embedded
            // zero, whereas the plain append keeps the whole string.
            if (conversion_spec.size() > 1) {
                append_printf(out, conversion_spec + "s", s.c_str());
            } else {
                out.append(s);
            }
        }
        }
    }
    return out;
}

void emit(SEVERITY s, const std::string& text, const std::string& code) {
    // A formatted message may carry several lines, each one line of the sink, each with the
    // message's code.
    std::string_view all = text;
    // Just one final newline is dropped: "a\nb\n" gives the lines "a" and "b", "a\n\n" gives "a"
    // and an empty line, and an empty text still gives one empty line.
    if (!all.empty() && all.back() == '\n')
        all.remove_suffix(1);
    size_t start = 0;
    while (true) {
        const size_t nl = all.find('\n', start);
        // Each line takes the sink mutex by itself, so lines of other threads may fall between
        // those of one message.
        deliver({s, std::string(all.substr(start, nl == std::string_view::npos ? all.npos
                                                                             : nl - start)),
                 code});
        if (nl == std::string_view::npos)
            return;
        start = nl + 1;
    }
}

void deliver(KOVA_REPORT_LINE line) {
    // The hold comes first and needs no lock, as it belongs to this thread. Observers and captures
    // see the line once it is delivered again after the hold.
    if (KOVA_REPORT_THREAD_LINE_HOLD* hold = t_line_hold) {
        hold->m_lines.push_back(std::move(line));
        return;
    }
    // Held to the end of the function, so that a line with its label reaches the console in one
    // piece.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // Observers run before any filter, so they also see lines that are captured, suppressed or
    // switched off.
    for (KOVA_REPORT_LINE_OBSERVER* observer : g_observers)
        observer->m_on_line(line);
    // The newest capture takes the line whatever the debug, quiet and suppression settings, which
    // govern the console alone.
    if (g_capture) {
        g_capture->m_lines.push_back(std::move(line));
        return;
    }
    const SEVERITY s = line.severity;
    // The two switches affect information and debug lines; a suppressed code silences a line of
    // any severity.
    const bool printed = (s == SEVERITY::INFO    ? !g_quiet_info.load()
                          : s == SEVERITY::DEBUG ? g_debug_enabled.load()
                                                 : true) &&
                         (line.code.empty() || !g_suppressed.count(line.code));
    if (!printed)
        return;
    // Called just before a line is written, and not for lines that are filtered out.
    if (const KOVA_REPORT::PRINT_HOOK hook = g_print_hook.load())
        hook();
    std::ostream& out = s == SEVERITY::INFO || s == SEVERITY::DEBUG ? std::cout : std::cerr;
    // Uncoded information lines are printed as they are; every other line names its
    // severity, and a coded one its code.
    const char* const label = s == SEVERITY::INFO    ? "Info"
                              : s == SEVERITY::DEBUG ? "Debug"
                              : s == SEVERITY::WARN  ? "Warning"
                                                     : "Error";
    if (!line.code.empty())
        out << label << " (" << line.code << "): ";
    else if (s != SEVERITY::INFO)
        out << label << ": ";
    out << line.text << '\n';
}

void raise_failure(bool is_fatal_exit, const char* condition, const char* file, int line,
                   std::string message) {
    KOVA_REPORT_FAILURE f;
    f.is_fatal_exit = is_fatal_exit;
    // A null pointer becomes an empty string, because building a std::string from null is
    // undefined.
    f.condition = condition ? condition : "";
    f.file = file ? file : "";
    f.line = line;
    f.message = std::move(message);
    // The qualified name is needed: inside `detail` the function of the same name hides the outer
    // one.
    KOVA_REPORT::raise_failure(f);
}

} // namespace detail

void raise_failure(const KOVA_REPORT_FAILURE& f) {
    // A live deferral on this thread overrides the installed handler, so the code that sets one up
    // must catch the exception.
    if (t_failure_deferrals > 0)
        throw KOVA_REPORT_FAILURE_EXCEPTION(f);
    g_handler.load()(f);
    // A handler that returns breaks its contract; end the run anyway.
    default_failure_handler(f);
}

// The prefix argument is ignored in all four functions. The stream belongs to the calling thread
// and must not be handed to another one.
std::ostream& info(PREFIX_VIEW) {
    return streams().info;
}
std::ostream& debug(PREFIX_VIEW) {
    return streams().debug;
}
std::ostream& warn(PREFIX_VIEW) {
    return streams().warn;
}
std::ostream& err(PREFIX_VIEW) {
    return streams().err;
}

void print_info(const std::string& text) {
    detail::emit(SEVERITY::INFO, text);
}
void print_error(const std::string& text) {
    detail::emit(SEVERITY::ERR, text);
}
void print_error(const std::string& code, const std::string& text) {
    detail::emit(SEVERITY::ERR, text, code);
}

// Answers the hook it replaces, so that a caller can put it back later.
PRINT_HOOK set_print_hook(PRINT_HOOK hook) {
    return g_print_hook.exchange(hook);
}

void set_suppressed_codes(std::vector<std::string> codes) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // Replaces the whole set instead of adding to it; an empty list lifts all suppression.
    g_suppressed = std::set<std::string>(codes.begin(), codes.end());
}

bool is_suppressed_code(const std::string& code) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_suppressed.count(code) != 0;
}

void set_debug_enabled(bool enabled) {
    g_debug_enabled = enabled;
}
bool is_debug_enabled() {
    return g_debug_enabled;
}
void set_quiet_info(bool quiet) {
    g_quiet_info = quiet;
}

FAILURE_HANDLER set_failure_handler(FAILURE_HANDLER handler) {
    return g_handler.exchange(handler ? handler : &default_failure_handler);
}

// `_Exit` runs no destructors or exit handlers and need not flush streams, hence the explicit
// flushes. The text goes straight to stderr, past holds, captures and observers, and without the
// sink mutex, so a failure raised while that is held can still be printed.
void default_failure_handler(const KOVA_REPORT_FAILURE& f) {
    std::cout.flush();
    std::fprintf(stderr, "%s\n", f.describe().c_str());
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_STATUS);
}

void throwing_failure_handler(const KOVA_REPORT_FAILURE& f) {
    throw KOVA_REPORT_FAILURE_EXCEPTION(f);
}

KOVA_REPORT_MESSAGE_CODE_DB* get_msg_db() {
    static KOVA_REPORT_MESSAGE_CODE_DB db;
    return &db;
}

KOVA_REPORT_DI_DASHBOARD* get_di_dashboard() {
    static KOVA_REPORT_DI_DASHBOARD d;
    return &d;
}

std::vector<KOVA_REPORT_PHASE> get_profile() {
    auto& p = profile_state();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.phases;
}

void reset_profile() {
    auto& p = profile_state();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.phases.clear();
}

} // namespace KOVA_REPORT

// Gives for example "Fatal error (a.cpp:12): text" or "Assertion failed: n > 0 (a.cpp:12)"; the
// condition is left out for a fatal exit.
std::string KOVA_REPORT_FAILURE::describe() const {
    std::string s = is_fatal_exit ? "Fatal error" : "Assertion failed: " + condition;
    s += " (" + file + ":" + std::to_string(line) + ")";
    if (!message.empty())
        s += ": " + message;
    return s;
}

// ---------------------------------------------------------------------------------------

KOVA_REPORT_CAPTURE::KOVA_REPORT_CAPTURE() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // Captures nest: the newest gets the lines and the ones below it get none meanwhile.
    m_prev = g_capture;
    g_capture = this;
}

KOVA_REPORT_CAPTURE::~KOVA_REPORT_CAPTURE() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // Captures must be destroyed in reverse order of creation, or this could make a capture that
    // is already gone the current one again.
    g_capture = m_prev;
}

// Returns a copy, since other threads may append as soon as the mutex is released.
std::vector<KOVA_REPORT_LINE> KOVA_REPORT_CAPTURE::lines() const {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return m_lines;
}

std::vector<std::string> KOVA_REPORT_CAPTURE::lines(KOVA_REPORT::SEVERITY s) const {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_lines)
        if (l.severity == s)
            out.push_back(l.text);
    return out;
}

std::string KOVA_REPORT_CAPTURE::text(KOVA_REPORT::SEVERITY s) const {
    std::string out;
    // `lines` takes the sink mutex, so this method must not hold it already; the same goes for
    // `count`.
    for (const auto& l : lines(s))
        out += l + "\n";
    return out;
}

// Counts lines, not occurrences: "aa" counts once for "a", and an empty needle counts every line
// of the severity.
size_t KOVA_REPORT_CAPTURE::count(KOVA_REPORT::SEVERITY s, const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines(s))
        if (l.find(needle) != std::string::npos)
            ++n;
    return n;
}

void KOVA_REPORT_CAPTURE::clear() {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    m_lines.clear();
}

// ---------------------------------------------------------------------------------------

KOVA_REPORT_MESSAGE_CODE_DB::KOVA_REPORT_MESSAGE_CODE_DB() {
    // The keys are matched exactly, so callers must use each code as it is spelled here. The
    // numbered places in the texts are stored as they are, not filled in.
    add("CRG-LEGACY-INDEX-OUT-OF-OSPREL-RANGE",
        "Node %1% has legacy i index %2%, outside the legacy range 0 to 32767");
    add("CRG-BOUNDARY-NODE-HAS-ILLEGAL-DEV-ELEMENT-ID",
        "Boundary node %1% has device element id %2%; boundary nodes must have none");
    add("CRG-UNFOLD-INST-PORT-HAS-INVALID-DEV-ELEMENT-ID",
        "Node %1% has no legacy device element id");
    add("CRG-HIPI-NODE-HAS-NON-HIPI-LEGACY-DEV-ELEMENT-ID",
        "HIPI node %1% has the non-HIPI legacy device element %2%");
    add("CRG-NON-HIPI-NODE-HAS-HIPI-LEGACY-DEV-ELEMENT-ID",
        "Non-HIPI node %1% has the HIPI legacy device element %2%");
    add("CRG-WIRE-TYPE-HAS-NO-BCM-OR-MUX-PATH-DEFENITION",
        "Wire type %1% is used in module %2%, which has no mux-path or BCM definition");
    add("CRG-NODE-IS_NOT-IN-PLACED-SECTOR",
        "Node %1% with direction %2% is not enclosed in a placed sector");
    add("RED-REAL-FANOUTS-ON-SPARE-ROW", "%1% real fanouts on spare row for scheme-4 wire %2%");
    add("RED-INSUFFICIENT-SCHEME4-REDUNDANT-FANOUTS",
        "Scheme-4 wire %1% has fewer redundant fanouts than real fanouts");
}

const KOVA_REPORT_MESSAGE_CODE& KOVA_REPORT_MESSAGE_CODE_DB::get(const std::string& code) const {
    auto it = m_codes.find(code);
    // The return below needs a valid iterator, so it depends on `KOVA_FATAL` not coming back;
    // `has` asks without failing.
    if (it == m_codes.end())
        KOVA_FATAL("Unknown message code %s", code);
    return it->second;
}

bool KOVA_REPORT_MESSAGE_CODE_DB::has(const std::string& code) const {
    return m_codes.count(code) != 0;
}

void KOVA_REPORT_MESSAGE_CODE_DB::add(const std::string& code, const std::string& text) {
    // Adding a code that is already there replaces its text.
    m_codes.insert_or_assign(code, KOVA_REPORT_MESSAGE_CODE(code, text));
}

std::vector<std::string> KOVA_REPORT_MESSAGE_CODE_DB::codes() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : m_codes)
        out.push_back(k);
    return out;
}

// ---------------------------------------------------------------------------------------

void KOVA_REPORT_DI_DASHBOARD::set_rule_status(const std::string& rule, STATUS status) {
    // The map keeps the latest status of a rule, the history each call in order, repeats included.
    m_status[rule] = status;
    m_history.emplace_back(rule, status);
}

bool KOVA_REPORT_DI_DASHBOARD::has_rule(const std::string& rule) const {
    return m_status.count(rule) != 0;
}

KOVA_REPORT_DI_DASHBOARD::STATUS
KOVA_REPORT_DI_DASHBOARD::get_rule_status(const std::string& rule) const {
    auto it = m_status.find(rule);
    // An unknown rule reads as clear and is not added by the question; `has_rule` tells the two
    // cases apart.
    return it == m_status.end() ? STATUS_CLEAR : it->second;
}

void KOVA_REPORT_DI_DASHBOARD::clear() {
    m_status.clear();
    m_history.clear();
}

// ---------------------------------------------------------------------------------------

namespace {
// The phase of that name, appended when it is new; the caller holds the profile mutex.
KOVA_REPORT_PHASE& phase_locked(PROFILE_STATE& p, const std::string& name) {
    for (auto& ph : p.phases)
        if (ph.name == name)
            return ph;
    // Growth may move the phases, so the returned reference holds only until the next append or
    // clear and must not outlive the lock.
    p.phases.push_back({name, 0.0, 0});
    return p.phases.back();
}
} // namespace

// A phase takes its place in the profile when it starts, so that an enclosing phase comes
// before the phases it contains; its time and count are added when it ends.
KOVA_REPORT_PROFILER::KOVA_REPORT_PROFILER(const std::string& name, bool enabled)
    : m_name(name), m_enabled(enabled), m_start_ns(0) {
    if (m_enabled) {
        auto& p = profile_state();
        std::lock_guard<std::mutex> lock(p.mutex);
        phase_locked(p, m_name);
    }
    // Read after the mutex is released, so that waiting for it does not count as time of the
    // phase.
    m_start_ns = now_ns();
}

KOVA_REPORT_PROFILER::~KOVA_REPORT_PROFILER() {
    if (!m_enabled)
        return;
    // Taken before locking, again to leave out the wait; 1500000000 ns become 1.5 seconds.
    double seconds = static_cast<double>(now_ns() - m_start_ns) / 1e9;
    auto& p = profile_state();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Looked up again by name, because the profile may have grown or been reset since the start;
    // after a reset the phase is appended anew.
    KOVA_REPORT_PHASE& ph = phase_locked(p, m_name);
    // Runs of the same name add up, nested ones too: 2 s enclosing 1 s of the same name give 3 s
    // and a count of 2.
    ph.seconds += seconds;
    ++ph.count;
}

KOVA_REPORT_THREAD_LINE_HOLD::KOVA_REPORT_THREAD_LINE_HOLD() : m_prev(t_line_hold) {
    t_line_hold = this;
}

KOVA_REPORT_THREAD_LINE_HOLD::~KOVA_REPORT_THREAD_LINE_HOLD() {
    // Must come before the delivery: with this hold still current, `deliver` would append to
    // `m_lines` while it is being walked. The lines now go to the enclosing hold, if there is one,
    // or to the sink.
    t_line_hold = m_prev;
    KOVA_REPORT::emit_lines(m_lines);
}

std::vector<KOVA_REPORT_LINE> KOVA_REPORT_THREAD_LINE_HOLD::take() {
    // Leaves the hold empty but active, so its destructor delivers just the lines that came after
    // this call.
    return std::exchange(m_lines, {});
}

// Lines keep their severity and code, so those taken on one thread can be reported from another,
// in an order the caller picks. A hold on the calling thread catches them again.
void KOVA_REPORT::emit_lines(const std::vector<KOVA_REPORT_LINE>& lines) {
    for (const KOVA_REPORT_LINE& l : lines)
        detail::deliver(l);
}

KOVA_REPORT_LINE_OBSERVER::KOVA_REPORT_LINE_OBSERVER(CALLBACK on_line)
    : m_on_line(std::move(on_line)) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    // From here on the callback may run on whichever thread delivers a line, so it is stored
    // before the observer is listed.
    g_observers.push_back(this);
}

KOVA_REPORT_LINE_OBSERVER::~KOVA_REPORT_LINE_OBSERVER() {
    // Waits for a delivery in progress, so the callback is not running or called again once the
    // observer is off the list.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_observers.erase(std::find(g_observers.begin(), g_observers.end(), this));
}

KOVA_REPORT_THREAD_FAILURE_DEFERRAL::KOVA_REPORT_THREAD_FAILURE_DEFERRAL() {
    // A count and not a flag, so deferrals can nest: failures on this thread throw until the last
    // one is gone.
    ++t_failure_deferrals;
}

KOVA_REPORT_THREAD_FAILURE_DEFERRAL::~KOVA_REPORT_THREAD_FAILURE_DEFERRAL() {
    --t_failure_deferrals;
}
