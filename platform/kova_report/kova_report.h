// Reporting library: assertions and fatal exits, severity streams, message codes, the
// design-integrity rule dashboard and the phase profiler.
//
// Decisions:
// - Every stream (info, debug, warn, err) is a per-thread line buffer. A line reaches the sink
//   when its '\n' is written, so lines written from several threads never interleave. Text
//   that is flushed without a line end waits for the rest of its line.
// - The sink prints info to stdout and warnings and errors to stderr (prefixed "Warning: " and
//   "Error: ", or "Error (CODE): " for a coded line, below); debug lines are dropped unless `set_debug_enabled(true)`. While a
//   `KOVA_REPORT_CAPTURE` is alive, every line (debug included) is recorded in it and nothing
//   is printed.
// - A failed assertion or fatal exit builds a `KOVA_REPORT_FAILURE` and calls the installed
//   handler, which must not return. The default handler prints the condition, file, line and
//   message to stderr and ends the process with status 3 (`FATAL_EXIT_STATUS`). Tests install
//   `throwing_failure_handler` (or a `KOVA_REPORT_SCOPED_THROW`), which throws
//   `KOVA_REPORT_FAILURE_EXCEPTION` so that a test can assert on the condition text.
// - Format strings with %-placeholders follow printf conversions (%s %d %i %u %x %c %f %g %%,
//   with flags, width and precision, and no limit on the length of a conversion); each
//   argument is taken by its own type, so a std::string passes to %s directly and a null
//   C string prints as "(null)".
// - Unknown message codes end in the fatal exit "Unknown message code %s".
// - A message raised under a code is printed with `print_error(code, text)`, the text being
//   the code's message (`KOVA_REPORT_MESSAGE_CODE::to_boost()`, the plain format string)
//   filled with its arguments. Each of its lines is recorded with the code apart
//   (`KOVA_REPORT_LINE::code`) and printed as "Error (CODE): text", so that every coded line
//   shows its code in one form, whichever check raised it. Lines of a suppressed code
//   (`set_suppressed_codes`) are recorded and observed as any other but not printed.
// - A `KOVA_REPORT_LINE_OBSERVER` sees every line that reaches the sink or a capture, in the
//   order they reach it: a program counts lines by code that way without changing them.
#pragma once

#include <boost/format.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace KOVA_REPORT {

enum class SEVERITY : uint8_t { INFO, DEBUG, WARN, ERR };
const char* severity_name(SEVERITY s);

using PREFIX_VIEW = int;

constexpr int FATAL_EXIT_STATUS = 3;

namespace detail {

// One printf argument, kept by kind.
using FORMAT_ARG = std::variant<long long, unsigned long long, double, std::string, const void*>;

template <class T> FORMAT_ARG to_format_arg(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<long long>(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<unsigned long long>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
        return std::string(v ? static_cast<const char*>(v) : "(null)");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<const void*>(v);
    } else if constexpr (std::is_convertible_v<const T&, unsigned long long>) {
        return static_cast<unsigned long long>(v);
    } else {
        static_assert(sizeof(T) == 0, "unsupported format argument");
    }
}

std::string format_printf(const char* fmt, const std::vector<FORMAT_ARG>& args);

template <class... A> std::string format(const char* fmt, const A&... args) {
    return format_printf(fmt, std::vector<FORMAT_ARG>{to_format_arg(args)...});
}

[[noreturn]] void raise_failure(bool is_fatal_exit, const char* condition, const char* file,
                                int line, std::string message);

[[noreturn]] inline void assert_at_line(const char* condition, const char* file, int line) {
    raise_failure(false, condition, file, line, std::string());
}

template <class... A>
[[noreturn]] void assert_at_line(const char* condition, const char* file, int line, const char* fmt,
                                 const A&... args) {
    raise_failure(false, condition, file, line, format(fmt, args...));
}

template <class... A>
[[noreturn]] void fatal_exit_at_line(const char* file, int line, const char* fmt,
                                     const A&... args) {
    raise_failure(true, "", file, line, format(fmt, args...));
}

void emit(SEVERITY s, const std::string& text, const std::string& code = std::string());

} // namespace detail

} // namespace KOVA_REPORT

struct KOVA_REPORT_LINE;

namespace KOVA_REPORT {

namespace detail {
// One line, its code already taken off: to the innermost hold of this thread, else to the
// capture or the printer, and to the observers.
void deliver(KOVA_REPORT_LINE line);
} // namespace detail

// Hides the printed lines of these codes from now on (replacing an earlier set); they are still
// recorded by captures and seen by observers.
void set_suppressed_codes(std::vector<std::string> codes);
bool is_suppressed_code(const std::string& code);

// Streams of each severity; the prefix view is accepted for interface compatibility (the
// system always passes 0).
std::ostream& info(PREFIX_VIEW view);
std::ostream& debug(PREFIX_VIEW view);
std::ostream& warn(PREFIX_VIEW view);
std::ostream& err(PREFIX_VIEW view);

template <class... A> void debug(const char* fmt, const A&... args) {
    detail::emit(SEVERITY::DEBUG, detail::format(fmt, args...));
}
template <class... A> void err(const char* fmt, const A&... args) {
    detail::emit(SEVERITY::ERR, detail::format(fmt, args...));
}
void print_info(const std::string& text);
void print_error(const std::string& text);
// One message raised under a message code: each of its lines carries the code.
void print_error(const std::string& code, const std::string& text);

// Called under the sink's lock just before a line is printed (not when a capture records it):
// a program that draws on the terminal itself (a progress line) clears it there. Null for
// none; answers the hook it replaces.
using PRINT_HOOK = void (*)();
PRINT_HOOK set_print_hook(PRINT_HOOK hook);

void set_debug_enabled(bool enabled);
bool is_debug_enabled();
// Lowest severity printed by the default sink besides debug (info by default); lets a
// program keep its output short without losing warnings.
void set_quiet_info(bool quiet);

} // namespace KOVA_REPORT

// ---------------------------------------------------------------------------------------
// Failures

struct KOVA_REPORT_FAILURE {
    bool is_fatal_exit = false; // false: assertion
    std::string condition;      // empty for a fatal exit
    std::string file;
    int line = 0;
    std::string message;
    std::string describe() const;
};

class KOVA_REPORT_FAILURE_EXCEPTION : public std::runtime_error {
  public:
    explicit KOVA_REPORT_FAILURE_EXCEPTION(KOVA_REPORT_FAILURE f)
        : std::runtime_error(f.describe()), m_failure(std::move(f)) {}
    const KOVA_REPORT_FAILURE& failure() const { return m_failure; }
    const std::string& condition() const { return m_failure.condition; }
    const std::string& message() const { return m_failure.message; }

  private:
    KOVA_REPORT_FAILURE m_failure;
};

namespace KOVA_REPORT {
// A failure handler must not return.
using FAILURE_HANDLER = void (*)(const KOVA_REPORT_FAILURE&);
FAILURE_HANDLER set_failure_handler(FAILURE_HANDLER handler);
[[noreturn]] void default_failure_handler(const KOVA_REPORT_FAILURE& f);
[[noreturn]] void throwing_failure_handler(const KOVA_REPORT_FAILURE& f);
} // namespace KOVA_REPORT

namespace KOVA_REPORT {
// Hands a failure kept earlier to the installed handler, unchanged (condition, file, line and
// message as they were raised); does not return.
[[noreturn]] void raise_failure(const KOVA_REPORT_FAILURE& f);
} // namespace KOVA_REPORT

// While alive, a failure raised on the thread that made it throws
// `KOVA_REPORT_FAILURE_EXCEPTION` instead of reaching the installed handler, whatever that is.
// A parallel loop body keeps the failure so that the calling thread can pick the one to report
// and hand it on with `KOVA_REPORT::raise_failure`. Deferrals nest, per thread.
class KOVA_REPORT_THREAD_FAILURE_DEFERRAL {
  public:
    KOVA_REPORT_THREAD_FAILURE_DEFERRAL();
    ~KOVA_REPORT_THREAD_FAILURE_DEFERRAL();
    KOVA_REPORT_THREAD_FAILURE_DEFERRAL(const KOVA_REPORT_THREAD_FAILURE_DEFERRAL&) = delete;
    KOVA_REPORT_THREAD_FAILURE_DEFERRAL&
    operator=(const KOVA_REPORT_THREAD_FAILURE_DEFERRAL&) = delete;
};

// Installs the throwing handler for its lifetime.
class KOVA_REPORT_SCOPED_THROW {
  public:
    KOVA_REPORT_SCOPED_THROW()
        : m_prev(KOVA_REPORT::set_failure_handler(&KOVA_REPORT::throwing_failure_handler)) {}
    ~KOVA_REPORT_SCOPED_THROW() { KOVA_REPORT::set_failure_handler(m_prev); }
    KOVA_REPORT_SCOPED_THROW(const KOVA_REPORT_SCOPED_THROW&) = delete;
    KOVA_REPORT_SCOPED_THROW& operator=(const KOVA_REPORT_SCOPED_THROW&) = delete;

  private:
    KOVA_REPORT::FAILURE_HANDLER m_prev;
};

#define KOVA_ASSERT(cond)                                                                          \
    ((cond) ? (void)0 : ::KOVA_REPORT::detail::assert_at_line(#cond, __FILE__, __LINE__))
#define KOVA_ASSERT_MSG(cond, ...)                                                                 \
    ((cond) ? (void)0                                                                              \
            : ::KOVA_REPORT::detail::assert_at_line(#cond, __FILE__, __LINE__, __VA_ARGS__))
#define KOVA_FATAL(...) ::KOVA_REPORT::detail::fatal_exit_at_line(__FILE__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Capture of reported lines (tests).

struct KOVA_REPORT_LINE {
    KOVA_REPORT::SEVERITY severity;
    std::string text;
    std::string code; // the message code the line was raised under; empty for none
};

// While alive, records every line of every severity and suppresses printing. Captures nest;
// the innermost records.
class KOVA_REPORT_CAPTURE {
  public:
    KOVA_REPORT_CAPTURE();
    ~KOVA_REPORT_CAPTURE();
    KOVA_REPORT_CAPTURE(const KOVA_REPORT_CAPTURE&) = delete;
    KOVA_REPORT_CAPTURE& operator=(const KOVA_REPORT_CAPTURE&) = delete;

    std::vector<KOVA_REPORT_LINE> lines() const;
    std::vector<std::string> lines(KOVA_REPORT::SEVERITY s) const;
    // Lines of that severity, joined with '\n' after each.
    std::string text(KOVA_REPORT::SEVERITY s) const;
    size_t count(KOVA_REPORT::SEVERITY s, const std::string& needle) const;
    void clear();

  private:
    friend void KOVA_REPORT::detail::deliver(KOVA_REPORT_LINE);
    KOVA_REPORT_CAPTURE* m_prev;
    std::vector<KOVA_REPORT_LINE> m_lines;
};

// While alive, lines reported on this thread are kept by it instead of reaching the sink (or
// a capture). A parallel loop body holds its lines so that the calling thread can hand them on
// in a fixed order (`KOVA_REPORT::emit_lines`), whatever the schedule. Holds nest, per thread;
// the innermost keeps. Lines not taken when the hold ends are reported then.
class KOVA_REPORT_THREAD_LINE_HOLD {
  public:
    KOVA_REPORT_THREAD_LINE_HOLD();
    ~KOVA_REPORT_THREAD_LINE_HOLD();
    KOVA_REPORT_THREAD_LINE_HOLD(const KOVA_REPORT_THREAD_LINE_HOLD&) = delete;
    KOVA_REPORT_THREAD_LINE_HOLD& operator=(const KOVA_REPORT_THREAD_LINE_HOLD&) = delete;

    // The lines kept so far, in the order they were reported; the hold keeps none afterwards.
    std::vector<KOVA_REPORT_LINE> take();

  private:
    friend void KOVA_REPORT::detail::deliver(KOVA_REPORT_LINE);
    KOVA_REPORT_THREAD_LINE_HOLD* m_prev;
    std::vector<KOVA_REPORT_LINE> m_lines;
};

namespace KOVA_REPORT {
// Reports lines kept earlier, each as it was reported.
void emit_lines(const std::vector<KOVA_REPORT_LINE>& lines);
} // namespace KOVA_REPORT

// While alive, `on_line` is called for every line that reaches the sink or a capture (printed,
// suppressed or recorded), under the sink's lock, so calls never overlap and come in the
// order the lines are reported. It must not report lines itself. Observers nest; every live
// one is called, the oldest first.
class KOVA_REPORT_LINE_OBSERVER {
  public:
    using CALLBACK = std::function<void(const KOVA_REPORT_LINE&)>;
    explicit KOVA_REPORT_LINE_OBSERVER(CALLBACK on_line);
    ~KOVA_REPORT_LINE_OBSERVER();
    KOVA_REPORT_LINE_OBSERVER(const KOVA_REPORT_LINE_OBSERVER&) = delete;
    KOVA_REPORT_LINE_OBSERVER& operator=(const KOVA_REPORT_LINE_OBSERVER&) = delete;

  private:
    friend void KOVA_REPORT::detail::deliver(KOVA_REPORT_LINE);
    CALLBACK m_on_line;
};

// ---------------------------------------------------------------------------------------
// Message codes.

class KOVA_REPORT_MESSAGE_CODE {
  public:
    KOVA_REPORT_MESSAGE_CODE(std::string code, std::string text)
        : m_code(std::move(code)), m_text(std::move(text)) {}
    const std::string& get_code() const { return m_code; }
    const std::string& get_text() const { return m_text; }
    // The message as a Boost.Format format string (%1%, %2%, ...).
    boost::format to_boost() const { return boost::format(m_text); }

  private:
    std::string m_code;
    std::string m_text;
};

class KOVA_REPORT_MESSAGE_CODE_DB {
  public:
    KOVA_REPORT_MESSAGE_CODE_DB();
    const KOVA_REPORT_MESSAGE_CODE& get(const std::string& code) const;
    bool has(const std::string& code) const;
    void add(const std::string& code, const std::string& text);
    std::vector<std::string> codes() const;

  private:
    std::map<std::string, KOVA_REPORT_MESSAGE_CODE> m_codes;
};

// ---------------------------------------------------------------------------------------
// Design-integrity dashboard.

class KOVA_REPORT_DI_DASHBOARD {
  public:
    enum STATUS : int { STATUS_CLEAR = 0, STATUS_VIOLATED = 1 };
    void set_rule_status(const std::string& rule, STATUS status);
    bool has_rule(const std::string& rule) const;
    STATUS get_rule_status(const std::string& rule) const;
    // Every status set, in order (rule, status).
    const std::vector<std::pair<std::string, STATUS>>& history() const { return m_history; }
    void clear();

  private:
    std::map<std::string, STATUS> m_status;
    std::vector<std::pair<std::string, STATUS>> m_history;
};

// ---------------------------------------------------------------------------------------
// Profiler: a scope times the phase named by its text.

struct KOVA_REPORT_PHASE {
    std::string name;
    double seconds = 0;
    uint64_t count = 0;
};

class KOVA_REPORT_PROFILER {
  public:
    KOVA_REPORT_PROFILER(const std::string& name, bool enabled);
    ~KOVA_REPORT_PROFILER();
    KOVA_REPORT_PROFILER(const KOVA_REPORT_PROFILER&) = delete;
    KOVA_REPORT_PROFILER& operator=(const KOVA_REPORT_PROFILER&) = delete;

  private:
    std::string m_name;
    bool m_enabled;
    int64_t m_start_ns;
};

namespace KOVA_REPORT {
KOVA_REPORT_MESSAGE_CODE_DB* get_msg_db();
KOVA_REPORT_DI_DASHBOARD* get_di_dashboard();
// Phases in order of first start, with total time and number of finished scopes (a phase
// that is still running is listed with what its finished scopes recorded).
std::vector<KOVA_REPORT_PHASE> get_profile();
void reset_profile();
} // namespace KOVA_REPORT
