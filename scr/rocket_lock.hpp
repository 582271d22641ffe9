// The run's output folder: where its trajectory files, its summary and its lock go, and one run
// at a time for each run name in it.
#pragma once

#include <string>

// Where a run writes its files: "./output" unless the command line names another folder.
class OutputFolder {
public:
    // The folder as given, without trailing slashes.
    explicit OutputFolder(std::string directory = "./output");
    const std::string& directory() const { return directory_; }
    // The path of a file in it: the folder, "/", the name.
    std::string file(const std::string& name) const { return directory_ + "/" + name; }
    // A file in it as the run summary records it: relative to the folder's parent, where the
    // tools look for the run ("output/<name>" for the default folder), or absolute when the
    // folder is a root.
    std::string recorded(const std::string& name) const;
    // Its absolute path, ending in "/", as a message shows it.
    std::string shown() const;
    // Creates it if it is missing; if that fails, the first file made in it says why.
    void create() const;

private:
    std::string directory_;
};

// The run name is part of the paths of the run's files: it must name a file inside the output
// folder. Throws FileError naming `given_as` (the key or option that gave it) otherwise.
void check_run_name(const std::string& name, const std::string& given_as);

// Holds the run name in its output folder for its lifetime: an exclusive lock (flock) on the
// file "<folder>/<name>.lock", which it creates, together with the folder if that is missing,
// and removes again. A second run of the same name in the same folder fails at once instead of
// interleaving its rows with the first run's in the same trajectory files.
class RunLock {
public:
    // Throws FileError when another run holds the name or the lock file cannot be made.
    RunLock(const OutputFolder& folder, const std::string& run_name);
    // In the default folder "./output".
    explicit RunLock(const std::string& run_name) : RunLock(OutputFolder(), run_name) {}
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    std::string path_;
    int descriptor_ = -1;
};
