// Output files of the run command: written whole or not at all, never through a fixed name.
#include "kova_crg_tool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace KOVA_CRG_TOOL {

namespace {

namespace fs = std::filesystem;

// The temporary files being written, for the signal handler: one slot per output file open,
// null when free.
constexpr size_t MAX_OPEN_OUTPUTS = 8;
std::atomic<const char*> g_temp_paths[MAX_OPEN_OUTPUTS] = {};
static_assert(std::atomic<const char*>::is_always_lock_free,
              "the signal handler reads the temporary files' names without a lock");

// The slot now holding `path`; MAX_OPEN_OUTPUTS when every slot is taken.
size_t publish_temp_path(const char* path) {
    for (size_t k = 0; k < MAX_OPEN_OUTPUTS; ++k) {
        const char* expected = nullptr;
        if (g_temp_paths[k].compare_exchange_strong(expected, path))
            return k;
    }
    return MAX_OPEN_OUTPUTS;
}

// Every signal whose default action ends the program and that comes from outside it (the
// user, the terminal, a timer, another program). SIGPIPE: a reader of the program's output
// (`| head`) that goes away ends the run too. SIGXFSZ (a file-size limit reached) is ignored
// instead: the write then fails with EFBIG and the run ends as on a full disk.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE,
                                   SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

// Removes the temporary files, then ends the process by the same signal with its default
// action, so that the parent sees the signal. Calls only async-signal-safe functions.
void remove_temp_and_die(int signal_number) {
    remove_temporary_outputs();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number); // delivered once the handler returns
}

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS)
        sigaddset(&set, s);
    return set;
}

// Installed once. A signal that was ignored when the program started (a background job's
// SIGINT, nohup's SIGHUP) stays ignored.
void install_cleanup_handlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ::signal(SIGXFSZ, SIG_IGN);
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction old;
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = &remove_temp_and_die;
        action.sa_mask = cleanup_signal_set();
        ::sigaction(s, &action, nullptr);
    }
}

// Holds the cleanup signals back for its lifetime: one arriving meanwhile is handled when it
// ends.
class SIGNALS_HELD {
  public:
    SIGNALS_HELD() {
        const sigset_t set = cleanup_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~SIGNALS_HELD() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    SIGNALS_HELD(const SIGNALS_HELD&) = delete;
    SIGNALS_HELD& operator=(const SIGNALS_HELD&) = delete;

  private:
    sigset_t m_old;
};

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

void remove_temporary_outputs() {
    for (std::atomic<const char*>& slot : g_temp_paths)
        if (const char* path = slot.exchange(nullptr))
            ::unlink(path);
}

// Buffered writes to a file descriptor; the first failing write's errno is kept.
class OUTPUT_FILE::FD_BUFFER : public std::streambuf {
  public:
    explicit FD_BUFFER(int fd) : m_fd(fd), m_data(1 << 16) { reset(); }
    int error() const { return m_error; }

    // What is buffered, then the pieces, written straight from them.
    bool write_pieces(const std::vector<std::string>& pieces) {
        if (!write_out())
            return false;
        std::vector<iovec> io;
        io.reserve(pieces.size());
        for (const std::string& piece : pieces)
            if (!piece.empty())
                io.push_back({const_cast<char*>(piece.data()), piece.size()});
        const size_t most = size_t(std::max(1L, ::sysconf(_SC_IOV_MAX)));
        size_t at = 0;
        while (at < io.size()) {
            const ssize_t written =
                ::writev(m_fd, io.data() + at, int(std::min(most, io.size() - at)));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                m_error = errno;
                return false;
            }
            // Past the pieces written whole, into the one written in part.
            size_t left = size_t(written);
            while (at < io.size() && left >= io[at].iov_len)
                left -= io[at++].iov_len;
            if (left) {
                io[at].iov_base = static_cast<char*>(io[at].iov_base) + left;
                io[at].iov_len -= left;
            }
        }
        return true;
    }

  protected:
    int_type overflow(int_type c) override {
        if (!write_out())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return write_out() ? 0 : -1; }

  private:
    void reset() { setp(m_data.data(), m_data.data() + m_data.size()); }
    bool write_out() {
        if (m_error)
            return false;
        const char* at = pbase();
        size_t left = static_cast<size_t>(pptr() - pbase());
        while (left > 0) {
            const ssize_t written = ::write(m_fd, at, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                m_error = errno;
                return false;
            }
            at += written;
            left -= static_cast<size_t>(written);
        }
        reset();
        return true;
    }

    int m_fd;
    int m_error = 0;
    std::vector<char> m_data;
};

bool is_same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

OUTPUT_FILE::OUTPUT_FILE(std::string option, std::string path)
    : m_option(std::move(option)), m_path(std::move(path)) {
    auto refuse = [&](const std::string& why) {
        discard();
        throw BAD_INPUT(m_option + ": cannot write " + m_path + ": " + why);
    };
    install_cleanup_handlers();

    // What the name leads to, symlinks followed.
    struct stat st;
    const bool exists = ::stat(m_path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        refuse(std::strerror(errno));
    m_target = m_path;

    if (exists && S_ISDIR(st.st_mode))
        refuse("it is a directory");
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // Nothing to replace: written in place, as a shell redirection would. The kernel
        // follows the symlinks, /dev/stdout's among them.
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0)
            refuse(std::strerror(errno));
        struct stat opened;
        if (::fstat(m_fd, &opened) != 0 || !(S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode)))
            refuse("it changed while being opened");
    } else if (!exists || S_ISREG(st.st_mode)) {
        // Replaced under the name the symlinks lead to, which may have no file yet: the links
        // stay and lead to the new file.
        for (int links = 0;; ++links) {
            struct stat link;
            if (::lstat(m_target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
                break;
            if (links == 40)
                refuse(std::strerror(ELOOP));
            std::error_code error;
            const fs::path to = fs::read_symlink(m_target, error);
            if (error)
                refuse(error.message());
            m_target =
                to.is_absolute() ? to.string() : (fs::path(m_target).parent_path() / to).string();
        }
        if (exists && ::access(m_target.c_str(), W_OK) != 0)
            refuse(std::strerror(errno));
        if (!exists && !m_target.empty() && m_target.back() == '/')
            refuse("no such directory");
        // A new file of its own beside the target, so that no other file is touched and two
        // runs writing the same file each replace it whole.
        const fs::path target(m_target);
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        {
            std::error_code error;
            const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder), error);
            m_replaced = ((error ? folder : real_folder) / target.filename()).string();
        }
        const std::string pattern =
            (folder / (target.filename().string().substr(0, 200) + ".tmp.XXXXXX")).string();
        std::vector<char> temp(pattern.begin(), pattern.end());
        temp.push_back('\0');
        {
            SIGNALS_HELD held; // the name is published before a signal can need it
            m_fd = ::mkostemp(temp.data(), O_CLOEXEC);
            if (m_fd < 0) {
                const int error = errno;
                refuse("cannot create a temporary file in " + folder.string() + ": " +
                       std::strerror(error));
            }
            m_temp = temp.data();
            m_slot = publish_temp_path(m_temp.c_str());
            if (m_slot == MAX_OPEN_OUTPUTS)
                refuse("too many output files open at once");
        }
        // The replacement keeps the replaced file's owner (when allowed) and permission bits;
        // a new file gets those of any newly created file.
        if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            (void)::fchown(m_fd, st.st_uid, st.st_gid);
        m_replaces = exists;
        const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
        if (::fchmod(m_fd, mode) != 0)
            refuse(std::strerror(errno));
    } else {
        refuse("it is not a regular file, a FIFO or a character device");
    }
    m_buffer = std::make_unique<FD_BUFFER>(m_fd);
    m_stream.rdbuf(m_buffer.get());
}

void OUTPUT_FILE::release_temp_path() {
    if (m_slot < MAX_OPEN_OUTPUTS)
        g_temp_paths[m_slot].store(nullptr);
    m_slot = ~size_t(0);
}

OUTPUT_FILE::~OUTPUT_FILE() {
    discard();
}

void OUTPUT_FILE::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        release_temp_path();
        m_temp.clear();
    }
}

void OUTPUT_FILE::write(const std::vector<std::string>& pieces) {
    if (m_stream && !m_buffer->write_pieces(pieces))
        m_stream.setstate(std::ios::badbit);
}

void OUTPUT_FILE::start_write_back() {
    if (m_replaces && m_fd >= 0 && m_stream.flush())
        (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void OUTPUT_FILE::commit() {
    auto fail = [&](const std::string& what, int error) {
        discard();
        throw OUTPUT_FAILURE(m_option + ": cannot " + what + " " + m_path + ": " +
                             std::strerror(error));
    };
    m_stream.flush();
    if (!m_stream)
        fail("write", m_buffer->error() ? m_buffer->error() : EIO);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail("write", errno);
    if (!m_temp.empty()) {
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0)
            fail("replace", errno);
        release_temp_path();
        m_temp.clear();
    }
}

} // namespace KOVA_CRG_TOOL
