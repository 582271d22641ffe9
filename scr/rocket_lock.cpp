// The run's output folder: where its trajectory files, its summary and its lock go, and one run
// at a time for each run name in it.
#include "rocket_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "rocket.hpp"

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder's absolute path without a final separator ("/" for the root).
fs::path absolute_folder(const std::string& directory) {
    std::error_code error;
    fs::path folder = fs::absolute(directory, error).lexically_normal();
    if (error) folder = fs::path(directory).lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    return folder;
}

}  // namespace

OutputFolder::OutputFolder(std::string directory) : directory_(std::move(directory)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::string OutputFolder::recorded(const std::string& name) const {
    const fs::path folder = absolute_folder(directory_);
    if (!folder.has_filename()) return (folder / name).string();
    return (folder.filename() / name).string();
}

std::string OutputFolder::shown() const {
    const std::string folder = absolute_folder(directory_).string();
    return folder.back() == '/' ? folder : folder + "/";
}

void OutputFolder::create() const {
    std::error_code ignored;
    fs::create_directories(directory_, ignored);
}

namespace {

// The code points of UTF-8 text in order, or none if the text is not UTF-8 (overlong forms,
// surrogates and values beyond U+10FFFF are not).
std::optional<std::vector<char32_t>> utf8_code_points(const std::string& text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80         ? 1
                           : (lead >> 5) == 6  ? 2
                           : (lead >> 4) == 14 ? 3
                           : (lead >> 3) == 30 ? 4
                                               : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        char32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2) return std::nullopt;
            point = point << 6 | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

}  // namespace

void check_run_name(const std::string& name, const std::string& given_as) {
    const auto points = utf8_code_points(name);
    if (!points) throw FileError(given_as + " is not UTF-8 text");
    bool bad = name == "." || name == "..";
    // C0 and C1 control characters, and DEL.
    for (const char32_t c : *points) {
        bad = bad || c == '/' || c == '\\' || c < 32 || (c >= 127 && c < 160);
    }
    if (bad) {
        throw FileError(given_as +
                        " must not contain '/', '\\' or control characters, "
                        "nor be \".\" or \"..\"");
    }
}

RunLock::RunLock(const OutputFolder& folder, const std::string& run_name) {
    // If creating the folder fails, creating the lock file in it reports why.
    folder.create();
    const std::string relative = folder.file(run_name + ".lock");
    const std::string lock_file = "\"" + relative + "\" for run \"" + run_name + "\"";
    // Removed by the same path wherever the working directory is by then.
    path_ = fs::absolute(relative).string();
    for (;;) {
        const int descriptor =
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            throw FileError("cannot create lock file " + lock_file + ": " + std::strerror(errno));
        }
        struct stat held {};
        if (::fstat(descriptor, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(descriptor);
            throw FileError("lock file " + lock_file + " is not a regular file");
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(descriptor);
            if (error == EWOULDBLOCK) {
                throw FileError("another run named \"" + run_name + "\" is running in " +
                                folder.shown() + " (it holds the lock file " + run_name +
                                ".lock there)");
            }
            throw FileError("cannot lock " + lock_file + ": " + std::strerror(error));
        }
        // The run that held the lock before may have removed its file between our open and our
        // lock: then the lock is on a file that no other run can find, and it is taken anew.
        struct stat named {};
        if (::stat(path_.c_str(), &named) == 0 && same_file(held, named)) {
            descriptor_ = descriptor;
            return;
        }
        ::close(descriptor);
    }
}

RunLock::~RunLock() {
    // Removed while still locked, so that no other run locks the file on its way out.
    ::unlink(path_.c_str());
    ::close(descriptor_);
}
