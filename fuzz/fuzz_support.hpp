// Set-up shared by the fuzz targets: a private scratch directory as the working directory (the
// simulator resolves table paths against it), the program's console output discarded, and a
// finding reported as an abort that libFuzzer records with its input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fuzz {

inline std::filesystem::path& scratch_directory() {
    static std::filesystem::path path;
    return path;
}

inline void remove_scratch_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_directory(), ignored);
}

// Makes a fresh directory under TMPDIR (default /tmp) the working directory for the whole run and
// removes it at exit. Standard input is /dev/null, so that a table path that names a terminal or
// the input stream cannot block a run.
inline void enter_scratch_directory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("quorvane fuzz: scratch directory");
        std::abort();
    }
    scratch_directory() = pattern;
    std::atexit(remove_scratch_directory);
    const int null_input = open("/dev/null", O_RDONLY);
    if (null_input < 0 || dup2(null_input, STDIN_FILENO) < 0) {
        std::perror("quorvane fuzz: /dev/null");
        std::abort();
    }
    close(null_input);
    // The simulator's messages would drown libFuzzer's report; the streams stay failed and
    // silent. libFuzzer and the sanitizers write to the file descriptor, not to these streams.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

inline void write_input(const char* file_name, const std::uint8_t* data, std::size_t size) {
    std::ofstream file(file_name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file.flush()) {
        std::perror("quorvane fuzz: writing the input file");
        std::abort();
    }
}

// A broken invariant: libFuzzer saves the input that led here as a crash.
inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "quorvane fuzz finding: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
