// The state file on disk: directories, the temporary file and its rename, header checks, and
// the save and load method bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    explicit FileReader(int fd) : fd_(fd), buf_(new char[IO_BUFFER_CAPACITY]) {}
    ~FileReader() { close(); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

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
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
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
            const ssize_t k = ::read(fd_, dst, std::min(n, MAX_IO_CHUNK));
            if (k > 0) return static_cast<std::size_t>(k);
            if (k == 0) throw PersistError::io("failed to fill whole buffer");
            if (errno != EINTR) throw PersistError::io_errno(errno);
        }
    }

    int fd_;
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

std::string temp_path_for(const std::string& path) {
    const PathParts parts = split_path(path);
    if (parts.comps.empty()) return path;  // "", "/", "." and the like: no file name
    const auto [begin, end] = parts.comps.back();
    const std::string_view name = std::string_view(path).substr(begin, end - begin);
    if (name == "..") return path;
    const std::size_t dot = name.rfind('.');
    const std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? end : begin + dot;
    return path.substr(0, stem_end) + ".tmp";
}

std::string save_temp_path(const std::string& path) {
    std::string temp = temp_path_for(path);
    const PathParts parts = split_path(path);
    if (parts.comps.empty()) return temp;  // no file name: opening the path fails anyway
    const auto [begin, end] = parts.comps.back();
    const std::string_view name = std::string_view(path).substr(begin, end - begin);
    if (name == "..") return temp;
    // The rule names the target itself when its extension already is "tmp", also behind a
    // trailing "/" or "/.": write beside it instead, so a failed write never damages it.
    const std::string_view temp_name = std::string_view(temp).substr(temp.rfind('/') + 1);
    if (temp_name == name) temp += ".tmp";
    return temp;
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
    const std::string temp = save_temp_path(path);
    check_no_nul(temp);
    // A target the rename cannot take is refused before a temporary file exists.
    check_no_nul(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw PersistError::io_errno(errno);
    {
        BufferedWriter out(fd);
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
            ::close(fd);
            throw;
        }
    }
    ::close(fd);  // nothing is synced; a failing close is ignored
    if (::rename(temp.c_str(), path.c_str()) != 0) throw PersistError::io_errno(errno);
}

KivRouterState read_state_file(const std::string& path) {
    check_no_nul(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PersistError::io_errno(errno);
    FileReader in(fd);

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

void load(router::RouterCore& core, const std::string& path) {
    KivRouterState state;
    try {
        state = read_state_file(path);
    } catch (const PersistError& e) {
        throw UserError("load failed: " + e.text());
    }
    // 256 x n_fine bytes of scratch must fit the largest allocation (2^63 - 4 bytes).
    const std::uint64_t n_fine = state.codebook.n_fine;
    if (n_fine >= (std::uint64_t{1} << 55)) raise_fault("capacity overflow");
    if (const auto problem = validate_state(state)) {
        throw UserError("load failed: invalid state: " + *problem);
    }
    std::vector<float> fresh = router::fresh_scratch(n_fine);

    // Nothing below can fail: the object changes as a whole or not at all.
    core.dim = state.codebook.dim;
    core.state.reset();
    core.reset_scratch(std::move(fresh));
    core.state = std::move(state);
}

}  // namespace kivr::persist
