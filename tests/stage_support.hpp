// Helpers for the loader and stage tests: a working directory for table files, captured console
// streams, parameter documents edited by key path, and stages built from them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "rocket.hpp"
#include "support.hpp"

namespace stage_test {

// Makes `dir` the working directory for one scope (stages open their tables as "./" + name).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// Collects what one scope writes to a standard stream, and restores the stream's buffer and its
// number format afterwards.
class Captured {
public:
    explicit Captured(std::ostream& stream)
        : stream_(stream),
          previous_(stream.rdbuf(text_.rdbuf())),
          flags_(stream.flags()),
          precision_(stream.precision()) {}
    ~Captured() {
        stream_.rdbuf(previous_);
        stream_.flags(flags_);
        stream_.precision(precision_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::string text() const { return text_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream text_;
    std::streambuf* previous_;
    std::ios::fmtflags flags_;
    std::streamsize precision_;
};

inline picojson::value number(double x) { return picojson::value(x); }
inline picojson::value text(const std::string& s) { return picojson::value(s); }
inline picojson::value numbers(std::initializer_list<double> xs) {
    picojson::array array;
    for (double x : xs) array.emplace_back(x);
    return picojson::value(array);
}

// The object under a path of keys ({} is the top level).
inline picojson::object& group(picojson::value& document, const std::vector<std::string>& keys) {
    picojson::object* object = &document.get<picojson::object>();
    for (const std::string& key : keys) object = &(*object)[key].get<picojson::object>();
    return *object;
}

// The record of stage 1 of a document, built as the loader builds it.
inline RocketStage stage_from(const picojson::value& document) {
    const picojson::object& root = document.get<picojson::object>();
    return RocketStage(root.at("stage1").get<picojson::object>(), root);
}

// A 2-D table (Mach number in column 0 from row 1, angle [deg] 0 to 13 in row 0 from column 1)
// filled with value(mach, angle).
template <class Value>
Matrix table_2d(const std::vector<double>& machs, Value value) {
    Matrix table = Matrix::Zero(1 + static_cast<Eigen::Index>(machs.size()), 15);
    for (int j = 1; j < 15; ++j) table(0, j) = j - 1;
    for (std::size_t i = 0; i < machs.size(); ++i) {
        const auto row = static_cast<Eigen::Index>(i + 1);
        table(row, 0) = machs[i];
        for (int j = 1; j < 15; ++j) table(row, j) = value(machs[i], table(0, j));
    }
    return table;
}

// The lines of a 2-D table file holding `table`.
inline std::string csv_2d(const Matrix& table) {
    std::ostringstream out;
    out.precision(17);
    for (Eigen::Index i = 0; i < table.rows(); ++i) {
        for (Eigen::Index j = 0; j < table.cols(); ++j) out << (j ? "," : "") << table(i, j);
        out << "\n";
    }
    return out.str();
}

inline bool same_table(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
}

}  // namespace stage_test
