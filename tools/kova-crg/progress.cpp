// Progress line of a long phase and the aligned report blocks of the program.
#include "kova_crg_tool.h"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace KOVA_CRG_TOOL {

namespace {

using CLOCK = std::chrono::steady_clock;

// The one progress line on stderr: every write to it is made under this lock.
std::mutex g_line_mutex;
size_t g_line_width = 0; // characters showing, 0 when no line is shown
bool g_stopped = false;

void erase_line_locked() {
    if (g_line_width == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(g_line_width), "");
    std::fflush(stderr);
    g_line_width = 0;
}

void show_line(const std::string& label, double seconds) {
    std::lock_guard<std::mutex> lock(g_line_mutex);
    if (g_stopped)
        return;
    char text[256];
    int n = std::snprintf(text, sizeof text, "%s... %.1fs", label.c_str(), seconds);
    if (n < 0)
        return;
    size_t width = std::min(static_cast<size_t>(n), sizeof text - 1);
    // Pad with blanks so that a shorter line hides the end of the one before.
    std::fprintf(stderr, "\r%s%*s", text,
                 static_cast<int>(g_line_width > width ? g_line_width - width : 0), "");
    std::fflush(stderr);
    g_line_width = std::max(g_line_width, width);
}

} // namespace

struct PROGRESS::STATE {
    std::string label;
    CLOCK::time_point start = CLOCK::now();
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread watcher;
};

PROGRESS::PROGRESS(std::string label) {
    if (!isatty(STDERR_FILENO))
        return;
    m_state = std::make_unique<STATE>();
    m_state->label = std::move(label);
    STATE* s = m_state.get();
    m_state->watcher = std::thread([s] {
        std::unique_lock<std::mutex> lock(s->mutex);
        auto next = s->start + std::chrono::seconds(1);
        while (!s->wake.wait_until(lock, next, [s] { return s->done; })) {
            std::chrono::duration<double> elapsed = CLOCK::now() - s->start;
            show_line(s->label, elapsed.count());
            next += std::chrono::milliseconds(100);
        }
    });
}

PROGRESS::~PROGRESS() {
    if (!m_state)
        return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->done = true;
    }
    m_state->wake.notify_all();
    m_state->watcher.join();
    std::lock_guard<std::mutex> lock(g_line_mutex);
    erase_line_locked();
}

void PROGRESS::clear_line() {
    std::lock_guard<std::mutex> lock(g_line_mutex);
    erase_line_locked();
}

void PROGRESS::stop_all() {
    std::lock_guard<std::mutex> lock(g_line_mutex);
    erase_line_locked();
    g_stopped = true;
}

// ---------------------------------------------------------------------------------------

REPORT_BLOCK& REPORT_BLOCK::add(std::string key, std::string value) {
    m_rows.emplace_back(std::move(key), std::move(value));
    return *this;
}

REPORT_BLOCK& REPORT_BLOCK::add(std::string key, uint64_t value) {
    return add(std::move(key), std::to_string(value));
}

namespace {
bool g_report_quiet = false;
} // namespace

void REPORT_BLOCK::set_quiet(bool quiet) {
    g_report_quiet = quiet;
}

void print_heading(const std::string& heading) {
    if (g_report_quiet)
        return;
    std::cout << heading << '\n';
    std::cout.flush();
}

void REPORT_BLOCK::print() const {
    if (g_report_quiet)
        return;
    // One value column for every block keeps the whole report aligned; a longer key pushes
    // only its own block.
    size_t width = 16;
    for (const auto& row : m_rows)
        width = std::max(width, row.first.size() + 2);
    if (!m_title.empty())
        std::cout << m_title << '\n';
    const std::string indent = "  ";
    // Long values (lists of names) wrap at blanks, continuing in the value column.
    const size_t line_width = 100;
    const size_t column = indent.size() + width;
    const size_t room = line_width > column + 20 ? line_width - column : 20;
    for (const auto& [key, value] : m_rows) {
        std::cout << indent << key << std::string(width - key.size(), ' ');
        size_t start = 0;
        while (value.size() - start > room) {
            size_t cut = value.rfind(' ', start + room);
            if (cut == std::string::npos || cut <= start)
                break;
            std::cout << value.substr(start, cut - start) << '\n' << std::string(column, ' ');
            start = cut + 1;
        }
        std::cout << value.substr(start) << '\n';
    }
    std::cout.flush();
}

std::string format_seconds(double seconds) {
    char text[64];
    if (seconds < 10)
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    else
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace KOVA_CRG_TOOL
