// One run at a time for each run name in ./output/.
#include "rocket_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "rocket.hpp"

namespace {

const char* const output_folder = "./output/";

// The folder as a user finds it: its absolute path, ending in "/".
std::string folder_shown() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(output_folder, error);
    return error ? output_folder : folder.lexically_normal().string();
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

RunLock::RunLock(const std::string& run_name) {
    // If creating the folder fails, creating the lock file in it reports why.
    std::error_code ignored;
    std::filesystem::create_directories(output_folder, ignored);
    const std::string relative = output_folder + run_name + ".lock";
    const std::string lock_file = "\"" + relative + "\" for run \"" + run_name + "\"";
    // Removed by the same path wherever the working directory is by then.
    path_ = std::filesystem::absolute(relative).string();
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
                                folder_shown() + " (it holds the lock file " + run_name +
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
