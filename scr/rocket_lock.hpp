// One run at a time for each run name in ./output/.
#pragma once

#include <string>

// Holds the run name in ./output/ for its lifetime: an exclusive lock (flock) on the file
// "./output/<name>.lock", which it creates, together with ./output/ if that is missing, and
// removes again. A second run of the same name in the same folder fails at once instead of
// interleaving its rows with the first run's in the same trajectory files.
class RunLock {
public:
    // Throws FileError when another run holds the name or the lock file cannot be made.
    explicit RunLock(const std::string& run_name);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    std::string path_;
    int descriptor_ = -1;
};
