// Program entry: banner, parameter file, the flight, the run summary, the processing time.
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "command_line.hpp"
#include "rocket.hpp"
#include "rocket_lock.hpp"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

// The first signal asks the run to stop at its next accepted step; a second one of the same
// kind ends the process at once, as if the first had not been caught (but for SIGPIPE, which
// every later write to the closed pipe raises again).
extern "C" void ask_to_stop(int number) {
    if (stop_signal == number && number != SIGPIPE) {
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
    stop_signal = number;
}

int stop_asked() { return stop_signal; }

// Interrupts, termination, a closed terminal and a closed console pipe (quorvane ... | head)
// stop the run where it stands, with its summary saying so. A file-size limit (ulimit -f) is a
// write error of the file that reached it, like a full disk.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = ask_to_stop;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

const char* const usage =
    "usage: quorvane [--strict] [--no-trajectory] [--output DIR] [--name NAME] [parameter file] "
    "| --help | --version";

}  // namespace

int main(int argc, char* argv[]) {
    const auto start = std::chrono::system_clock::now();
    const CommandLine command =
        parse_command_line(argc, argv, {"--strict", "--no-trajectory"}, 1, {"--output", "--name"});
    if (command.request == CommandLine::help) {
        std::cout << usage << "\n"
                  << "Flies the vehicle of the parameter file (default param_sample.json) and "
                     "writes its trajectories and its run summary to ./output/.\n"
                     "  --strict         end the run with an error on any warning of the load\n"
                     "  --no-trajectory  write the run summary only, no trajectory files\n"
                     "  --output DIR     write the trajectories and the run summary to DIR\n"
                     "  --name NAME      the run name, in place of the file's \"name(str)\"\n"
                     "Table files are read from the working directory, whatever the options.\n";
        return 0;
    }
    if (command.request == CommandLine::version) {
        std::cout << "quorvane " << current_version << "\n";
        return 0;
    }
    std::cout << "Hello, Quorvane! version:" + current_version + "\n";
    if (command.request == CommandLine::usage_error) {
        std::cout << std::flush;
        std::cerr << usage << "\nERROR: " << command.problem << std::endl;
        return 2;
    }
    const std::string file_name =
        command.operands.empty() ? "param_sample.json" : command.operands.front();

    auto milliseconds = [&start] {
        const auto elapsed = std::chrono::system_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    };
    std::unique_ptr<Rocket> rocket;
    std::optional<RunLock> lock;
    // A run that fails after loading still leaves its summary, with the error.
    auto fail = [&](const std::string& message) {
        if (!rocket || !lock) return;
        try {
            write_summary(*rocket, {file_name, message, milliseconds()});
        } catch (const std::exception&) {
            // The run's own error is the one to report (often the same unwritable folder).
        }
    };
    const std::string run_name = command.value("--name", "");
    catch_stop_signals();
    const StopScope stop_scope(stop_asked);
    try {
        if (!run_name.empty()) check_run_name(run_name, "option --name");
        rocket = std::make_unique<Rocket>(file_name, command.has("--strict"));
        if (command.has("--no-trajectory")) rocket->row_sink = RowSink::none;
        rocket->output = OutputFolder(command.value("--output", "./output"));
        if (!run_name.empty()) {
            for (RocketStage& stage : rocket->stages) stage.name = run_name;
        }
        stop_if_asked();
        // Every stage carries the same run name; without stages no file is written.
        if (!rocket->stages.empty()) {
            lock.emplace(rocket->output, rocket->stages.front().name.get());
        }
        // Before the first row: whatever ends the run, no summary of an earlier run stands
        // beside its files.
        write_summary(*rocket, {file_name, "the run did not finish", milliseconds()});
        rocket->flight_simulation();
        write_summary(*rocket, {file_name, "", milliseconds()});
    } catch (const std::exception& error) {
        const ErrorReport report = error_report(error);
        std::cout << std::flush;
        std::cerr << report.line << std::endl;
        fail(report.summary);
        const auto* stopped = dynamic_cast<const RunStopped*>(&error);
        return stopped ? 128 + stopped->signal_number : 1;
    }

    std::cout << "Processing time: " << milliseconds() << "[ms]\n" << std::endl;
    return 0;
}
