// The state file on disk: directories, the temporary file and its rename, header checks, and
// the save and load method bodies.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "persist/persist.hpp"

namespace kivr::persist {

namespace {

constexpr std::size_t MAX_IO_CHUNK = 0x7FFFFFFF;  // one read or write call passes at most this
constexpr char NUL_IN_PATH[] = "file name contained an unexpected NUL byte";

// strerror_r comes in a GNU and an XSI flavour; either way we want the text.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
    return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

}  // namespace

PersistError::PersistError(Kind kind, std::string detail, std::uint32_t version)
    : kind_(kind), detail_(std::move(detail)) {
    switch (kind_) {
        case Kind::Io: text_ = "IO error: " + detail_; break;
        case Kind::Serialization: text_ = "serialization error: " + detail_; break;
        case Kind::InvalidMagic: text_ = "invalid file magic"; break;
        case Kind::UnsupportedVersion:
            text_ = "unsupported version " + std::to_string(version);
            break;
    }
}

PersistError PersistError::io_errno(int err) {
    char buf[256];
    const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
    return io(std::string(text) + " (os error " + std::to_string(err) + ")");
}

namespace {

void check_no_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw PersistError::io(NUL_IN_PATH);
}

// ---- path components: split at '/', repeated separators as one, "." ignored except as the
// first component of a relative path, a trailing '/' ignored ----

struct PathParts {
    bool has_root = false;
    bool cur_dir = false;  // the path starts with the component "."
    std::vector<std::pair<std::size_t, std::size_t>> comps;  // [begin, end) of the others
};

PathParts split_path(std::string_view p) {
    PathParts r;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') {
        r.has_root = true;
        i = 1;
    } else if (p == "." || p.starts_with("./")) {
        r.cur_dir = true;
        i = 1;
    }
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") r.comps.emplace_back(i, j);
        i = j + 1;
    }
    return r;
}

// The path without its last component; none for the empty path and the root alone.
std::optional<std::string_view> parent_of(std::string_view p) {
    const PathParts parts = split_path(p);
    if (parts.comps.empty()) {
        if (parts.cur_dir) return p.substr(0, 0);
        return std::nullopt;
    }
    std::size_t end = 0;
    if (parts.comps.size() >= 2) {
        end = parts.comps[parts.comps.size() - 2].second;
    } else if (parts.has_root || parts.cur_dir) {
        end = 1;
    }
    return p.substr(0, end);
}

// [begin, end) of the last component when it is a name; none for "", "/", ".", "a/.." and the like.
std::optional<std::pair<std::size_t, std::size_t>> file_name_of(std::string_view p) {
    const PathParts parts = split_path(p);
    if (parts.comps.empty()) return std::nullopt;
    const auto [begin, end] = parts.comps.back();
    if (p.substr(begin, end - begin) == "..") return std::nullopt;
    return parts.comps.back();
}

bool is_root(std::string_view p) {
    const PathParts parts = split_path(p);
    return parts.has_root && parts.comps.empty();
}

bool is_directory(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of mkdir.
int make_dir(const std::string& p) {
    check_no_nul(p);
    return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno;
}

// ---- owners of what a failure must not leave behind ----

// A file descriptor, closed on every path; a failing close is ignored (nothing is synced).
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;

    int get() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// 64 bits that no other save running now draws. Without getrandom (an old kernel, a seccomp
// filter), the pid keeps processes apart and the counter keeps threads apart.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

std::atomic<TempUniqueSource> unique_source{nullptr};

std::uint64_t unique_word() {
    if (const TempUniqueSource source = unique_source.load(std::memory_order_relaxed)) {
        return source();
    }
    std::uint64_t word = 0;
    if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) {
        return word;
    }
    static std::atomic<std::uint64_t> counter{0};
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::uint64_t nanos = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                                static_cast<std::uint64_t>(ts.tv_nsec);
    return mix64(mix64(nanos) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                 counter.fetch_add(1, std::memory_order_relaxed));
}

// Fresh names before giving up; a clash of 64 random bits means something else is wrong.
constexpr int TEMP_NAME_ATTEMPTS = 16;

// The temporary file of one save, created new so that no existing file or symbolic link is
// ever opened; removed on every path unless the rename has committed it.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode) {
        for (int attempt = 1;; ++attempt) {
            std::string candidate = *temp_path_for(target, unique_word());
            const int fd = ::open(candidate.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                path_ = std::move(candidate);
                fd_.emplace(fd);
                return;
            }
            const int err = errno;
            if ((err != EEXIST && err != EINTR) || attempt == TEMP_NAME_ATTEMPTS) {
                throw PersistError::io_errno(err);
            }
        }
    }
    ~TempFile() {
        fd_.reset();
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_->get(); }
    void close() noexcept { fd_->close(); }
    void commit() noexcept { committed_ = true; }

private:
    std::string path_;
    std::optional<Fd> fd_;
    bool committed_ = false;
};

// ---- the target as save finds it ----

constexpr mode_t NEW_FILE_MODE = 0666;

// What the target's type is called when save refuses to replace it; nullptr when save may.
const char* refused_kind(mode_t m) {
    if (S_ISREG(m) || S_ISLNK(m) || S_ISDIR(m)) return nullptr;  // the rename reports directories
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISSOCK(m)) return "a socket";
    return "of an unknown type";
}

struct TargetMode {
    mode_t create_mode = NEW_FILE_MODE;  // the umask applies
    bool exact = false;                  // set create_mode after creation, past the umask
};

// A regular target hands its permission bits on, so a private file stays private. Anything
// lstat cannot see (missing, behind a non-directory) gets the new-file mode; the rename then
// reports what is wrong, as it always has.
TargetMode target_mode(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (const char* kind = refused_kind(st.st_mode)) {
        throw PersistError::io(std::string("target is ") + kind + ", not a regular file");
    }
    if (S_ISREG(st.st_mode)) return {st.st_mode & 0777, true};
    return {};  // a symbolic link is replaced by the new file, not followed
}

// ---- buffered file writing ----

class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd), buf_(new char[IO_BUFFER_CAPACITY]) {}

    void write_all(const char* data, std::size_t n) {
        if (len_ + n > IO_BUFFER_CAPACITY) flush_buffer();
        if (n >= IO_BUFFER_CAPACITY) {
            write_direct(data, n);
        } else {
            std::memcpy(buf_.get() + len_, data, n);
            len_ += n;
        }
    }

    // Hands every buffered byte to the system; what a failure leaves unwritten stays buffered.
    void flush_buffer() {
        std::size_t done = 0;
        try {
            while (done < len_) {
                const std::size_t k = write_some(buf_.get() + done, len_ - done,
                                                 "failed to write the buffered data");
                done += k;
            }
        } catch (...) {
            drop_front(done);
            throw;
        }
        len_ = 0;
    }

private:
    void write_direct(const char* data, std::size_t n) {
        while (n > 0) {
            const std::size_t k = write_some(data, n, "failed to write whole buffer");
            data += k;
            n -= k;
        }
    }

    std::size_t write_some(const char* data, std::size_t n, const char* zero_text) {
        for (;;) {
            const ssize_t k = ::write(fd_, data, std::min(n, MAX_IO_CHUNK));
            if (k > 0) return static_cast<std::size_t>(k);
            if (k == 0) throw PersistError::io(zero_text);
            if (errno != EINTR) throw PersistError::io_errno(errno);
        }
    }

    void drop_front(std::size_t n) {
        std::memmove(buf_.get(), buf_.get() + n, len_ - n);
        len_ -= n;
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t len_ = 0;
};

// ---- buffered file reading ----

class FileReader {
public:
    explicit FileReader(Fd fd) : fd_(std::move(fd)), buf_(new char[IO_BUFFER_CAPACITY]) {}

    void close() { fd_.close(); }

    // Exactly n bytes, or "failed to fill whole buffer" at the end of the file.
    void read_exact(char* dst, std::size_t n) {
        while (n > 0) {
            std::size_t k;
            if (pos_ == filled_ && n >= IO_BUFFER_CAPACITY) {
                k = read_some(dst, n);  // the buffer would only be a detour
            } else {
                if (pos_ == filled_) {
                    filled_ = read_some(buf_.get(), IO_BUFFER_CAPACITY);
                    pos_ = 0;
                }
                k = std::min(n, filled_ - pos_);
                std::memcpy(dst, buf_.get() + pos_, k);
                pos_ += k;
            }
            dst += k;
            n -= k;
        }
    }

    // The body: storage is sized from what the file holds, never from the announced length.
    std::string read_body(std::uint64_t body_len) {
        std::uint64_t held = filled_ - pos_;
        struct stat st;
        if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            const std::uint64_t after_header =
                size > STATE_HEADER_LEN ? size - STATE_HEADER_LEN : 0;
            held = std::max(held, after_header);
        }
        std::string body(static_cast<std::size_t>(std::min(body_len, held)), '\0');
        read_exact(body.data(), body.size());
        // A file that is not regular, or that grew: go on in pieces as they arrive.
        std::vector<char> piece;
        while (body.size() < body_len) {
            piece.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(body_len - body.size(), 1 << 16)));
            const std::size_t k = pos_ < filled_ ? take_buffered(piece.data(), piece.size())
                                                 : read_some(piece.data(), piece.size());
            body.append(piece.data(), k);
        }
        return body;
    }

private:
    std::size_t take_buffered(char* dst, std::size_t n) {
        const std::size_t k = std::min(n, filled_ - pos_);
        std::memcpy(dst, buf_.get() + pos_, k);
        pos_ += k;
        return k;
    }

    std::size_t read_some(char* dst, std::size_t n) {
        for (;;) {
            const ssize_t k = ::read(fd_.get(), dst, std::min(n, MAX_IO_CHUNK));
            if (k > 0) return static_cast<std::size_t>(k);
            if (k == 0) throw PersistError::io("failed to fill whole buffer");
            if (errno != EINTR) throw PersistError::io_errno(errno);
        }
    }

    Fd fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
};

std::uint32_t le32(const unsigned char* b) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

std::uint64_t le64(const unsigned char* b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

std::optional<std::string> temp_path_for(const std::string& path, std::uint64_t unique) {
    const auto span = file_name_of(path);
    if (!span) return std::nullopt;
    const auto [begin, end] = *span;
    std::string_view name = std::string_view(path).substr(begin, end - begin);

    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(unique));
    constexpr std::size_t NAME_MAX_BYTES = 255;
    constexpr std::size_t SUFFIX_BYTES = 1 + 16 + 4;
    constexpr std::size_t KEPT = NAME_MAX_BYTES - SUFFIX_BYTES;
    if (name.size() > KEPT) {
        // Cut before a UTF-8 sequence rather than through it.
        std::size_t cut = KEPT;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    std::string temp = path.substr(0, begin);
    temp += name;
    temp += suffix;
    return temp;
}

void set_temp_unique_source(TempUniqueSource source) noexcept {
    unique_source.store(source, std::memory_order_relaxed);
}

void create_parent_dirs(const std::string& path) {
    const std::optional<std::string_view> parent = parent_of(path);
    if (!parent || parent->empty() || is_root(*parent)) return;

    // Walk up to the first ancestor that exists or can be made, then make the rest downwards.
    std::vector<std::string> missing;
    std::string a(*parent);
    while (!a.empty() && !is_root(a)) {
        const int err = make_dir(a);
        if (err == 0) break;
        if (err == EEXIST && is_directory(a)) break;
        if (err != ENOENT) throw PersistError::io_errno(err);
        missing.push_back(a);
        const std::optional<std::string_view> up = parent_of(a);
        if (!up) break;
        a = std::string(*up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const int err = make_dir(*it);
        if (err == 0 || (err == EEXIST && is_directory(*it))) continue;
        throw PersistError::io_errno(err);
    }
}

void write_state_file(const std::string& path, std::string_view body) {
    check_no_nul(path);
    if (!file_name_of(path)) {
        // No file name: the path is a directory or nothing; report what the system says of it
        // without creating anything.
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw PersistError::io_errno(errno);
        throw PersistError::io_errno(EISDIR);
    }
    const TargetMode mode = target_mode(path);
    // A directory target goes the whole way, so that its refusal is the rename's own error, as
    // it has always been (also behind a trailing "/" or "/."); the temporary file goes with it.
    TempFile temp(path, mode.create_mode);
    if (mode.exact && ::fchmod(temp.fd(), mode.create_mode) != 0) {
        throw PersistError::io_errno(errno);
    }
    {
        BufferedWriter out(temp.fd());
        try {
            const auto header = encode_state_header(body.size());
            out.write_all(reinterpret_cast<const char*>(header.data()), header.size());
            out.write_all(body.data(), body.size());
            out.flush_buffer();
        } catch (...) {
            try {
                out.flush_buffer();
            } catch (...) {
            }
            throw;
        }
    }
    temp.close();  // nothing is synced; a failing close is ignored
    if (::rename(temp.path().c_str(), path.c_str()) != 0) throw PersistError::io_errno(errno);
    temp.commit();
}

KivRouterState read_state_file(const std::string& path) {
    check_no_nul(path);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw PersistError::io_errno(errno);
    FileReader in(std::move(fd));

    unsigned char word[8];
    in.read_exact(reinterpret_cast<char*>(word), 4);
    if (std::memcmp(word, "KIVR", 4) != 0) throw PersistError::invalid_magic();
    in.read_exact(reinterpret_cast<char*>(word), 4);
    const std::uint32_t version = le32(word);
    if (version != STATE_FILE_VERSION) throw PersistError::unsupported_version(version);
    in.read_exact(reinterpret_cast<char*>(word), 8);
    const std::uint64_t body_len = le64(word);
    std::string body = in.read_body(body_len);
    in.close();

    try {
        return decode_router_state(body);
    } catch (const BodyDecodeError& e) {
        throw PersistError::serialization(e.what());
    }
}

void save(const router::RouterCore& core, const std::string& path) {
    if (!core.state) throw UserError("no state to save; call build() first");
    try {
        create_parent_dirs(path);
        const std::string body = encode_router_state_for_save(*core.state);
        write_state_file(path, body);
    } catch (const PersistError& e) {
        throw UserError("save failed: " + e.text());
    }
}

void install_state(router::RouterCore& core, KivRouterState state) {
    // Tested before the scratch is sized from n_fine: whatever a file holds is a refusal.
    if (const auto problem = validate_state(state)) {
        throw UserError("load failed: invalid state: " + *problem);
    }
    static_assert(MAX_LOADED_N_FINE < (std::uint64_t{1} << 55),
                  "256 x n_fine bytes of scratch must fit the largest allocation");
    std::vector<float> fresh = router::fresh_scratch(state.codebook.n_fine);

    // Nothing below can fail: the object changes as a whole or not at all.
    core.dim = state.codebook.dim;
    core.state.reset();
    core.reset_scratch(std::move(fresh));
    core.state = std::move(state);
}

void load(router::RouterCore& core, const std::string& path) {
    KivRouterState state;
    try {
        state = read_state_file(path);
    } catch (const PersistError& e) {
        throw UserError("load failed: " + e.text());
    }
    install_state(core, std::move(state));
}

}  // namespace kivr::persist
